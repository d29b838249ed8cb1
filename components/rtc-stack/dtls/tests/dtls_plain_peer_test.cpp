// The endpoint against a plain OpenSSL DTLS client configured here, for peers this stack would
// never build itself (no extended master secret, no use_srtp).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "dtls_pair.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"

namespace rtc::dtls {
namespace {

struct PlainClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // datagrams from our server
  BIO* out = nullptr;  // what the client writes

  PlainClient(const Certificate& cert, long options, const char* srtp) {
    ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    const unsigned char* p = cert.chain[0].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain[0].size()));
    base::Bytes key_der = *cert.private_key.private_key_der();
    const unsigned char* k = key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size()));
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(x);
    EVP_PKEY_free(key);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_options(ssl, options);
    if (srtp != nullptr) SSL_set_tlsext_use_srtp(ssl, srtp);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~PlainClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // flight() runs the handshake and returns what it wrote (one buffer; our server reads several
  // records from one datagram).
  base::Bytes flight() {
    SSL_do_handshake(ssl);
    ERR_clear_error();
    base::Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void deliver(const base::Bytes& datagram) {
    BIO_write(in, datagram.data(), static_cast<int>(datagram.size()));
    SSL_do_handshake(ssl);  // one datagram at a time
    ERR_clear_error();
  }
};

// Runs the plain client against a server endpoint until neither side has anything to send. The
// server's certificate may come prepared in `context`, shared between endpoints.
std::unique_ptr<DtlsEndpoint> run_against_server(PlainClient& client,
                                                 std::shared_ptr<const DtlsContext> context = nullptr) {
  auto provider = openssl_crypto_provider();
  DtlsConfig config;
  config.role = DtlsRole::Server;
  config.certificate = testing::test_certificate(1);
  config.context = std::move(context);
  config.remote_fingerprints = *certificate_fingerprints(testing::test_certificate(0), *provider);
  config.crypto_provider = provider;
  auto server = std::move(DtlsEndpoint::create(std::move(config))).value();
  const base::Instant now{};
  for (int round = 0; round < 6; ++round) {
    base::Bytes f = client.flight();
    if (!f.empty()) server->handle_receive(now, f).ignore_error();  // the outcome is read from events
    while (auto d = server->poll_transmit()) client.deliver(*d);
  }
  return server;
}

std::string failure_of(DtlsEndpoint& endpoint) {
  while (auto e = endpoint.poll_event()) {
    if (e->kind == DtlsEvent::Kind::Connected) return "connected";
    if (e->kind == DtlsEvent::Kind::Failed) return e->error->message;
  }
  return "no event";
}

TEST(DtlsPlainPeer, ServerRequiresExtendedMasterSecretAndSrtp) {
  struct Case {
    const char* name;
    long options;
    const char* srtp;
    const char* outcome;
  } cases[] = {
      {"well-behaved peer", 0, "SRTP_AES128_CM_SHA1_80", "connected"},
      {"no extended master secret", SSL_OP_NO_EXTENDED_MASTER_SECRET, "SRTP_AES128_CM_SHA1_80",
       "dtls: peer did not negotiate the extended master secret"},
      {"no use_srtp", 0, nullptr, "no such SRTP Profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainClient client(testing::test_certificate(0), c.options, c.srtp);
    auto server = run_against_server(client);
    EXPECT_EQ(failure_of(*server), c.outcome);
    if (std::string(c.outcome) != "connected") {
      EXPECT_EQ(server->state(), DtlsState::Failed);
      EXPECT_FALSE(server->export_srtp_keys().ok());
    }
  }
}

TEST(DtlsPlainPeer, AClientWithoutACertificateIsRefused) {
  // The stranger presents no certificate at all.
  PlainClient client(testing::test_certificate(0), 0, "SRTP_AES128_CM_SHA1_80");
  SSL_use_certificate(client.ssl, nullptr);
  SSL_certs_clear(client.ssl);
  auto server = run_against_server(client);
  EXPECT_NE(failure_of(*server), "connected");
  EXPECT_EQ(server->state(), DtlsState::Failed);
}

// Sessions are never resumed, so the server hands out no ticket (whose making and copy cost the
// last flight some 15 % of the handshake) and its shared context caches no session (each would keep
// its peer's certificate): a client asking for both gets neither.
TEST(DtlsPlainPeer, TheServerIssuesNoTicketAndResumesNoSession) {
  auto context = DtlsContext::prepare(testing::test_certificate(1));
  ASSERT_TRUE(context.ok());
  PlainClient first(testing::test_certificate(0), 0, "SRTP_AES128_CM_SHA1_80");
  auto server = run_against_server(first, *context);
  ASSERT_EQ(failure_of(*server), "connected");
  SSL_SESSION* session = SSL_get1_session(first.ssl);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(SSL_SESSION_has_ticket(session));
  EXPECT_FALSE(SSL_SESSION_is_resumable(session));  // no session id either

  PlainClient second(testing::test_certificate(0), 0, "SRTP_AES128_CM_SHA1_80");
  ASSERT_EQ(SSL_set_session(second.ssl, session), 1);
  auto again = run_against_server(second, *context);
  EXPECT_EQ(failure_of(*again), "connected");
  EXPECT_FALSE(SSL_session_reused(second.ssl));  // offered anyway: a full handshake
  SSL_SESSION_free(session);
}

}  // namespace
}  // namespace rtc::dtls
