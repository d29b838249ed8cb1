// The OpenSSL DTLS adapter behind DtlsEndpoint.
//
// Retransmission runs on the owner's clock, not OpenSSL's. OpenSSL 3.0 keeps its flight timer as a
// wall-clock time and announces it through BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT with a pointer to that
// time. The endpoint (1) gives OpenSSL a one-hour timer (DTLS_set_timer_cb), so OpenSSL never finds
// the timer expired by itself, (2) keeps its own deadline, `now` + the current retransmission
// timeout, whenever OpenSSL arms its timer, and (3) when that deadline passes, marks OpenSSL's timer
// as expired through the announced pointer and calls DTLSv1_handle_timeout, which retransmits the
// flight and re-arms. Tests therefore run on a virtual clock without waiting.
#include "rtc/dtls/dtls_endpoint.hpp"

#include <openssl/opensslv.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "datagram_bio.hpp"
#include "openssl_handles.hpp"

#if OPENSSL_VERSION_NUMBER >= 0x30200000L
#error "the DTLS retransmission drive relies on OpenSSL 3.0/3.1 announcing its own timer through the BIO"
#endif

namespace rtc::dtls {
namespace {

// 3600 × 1,000,000 is 3,600,000,000, which still fits a 32-bit unsigned int (maximum
// 4,294,967,295); two hours would wrap around to a much shorter timer.
constexpr unsigned int kOpenSslTimerUs = 3600u * 1000000u;  // never expires by wall clock in practice
// Serves as both the SSL_read buffer size and the limit in write(). A buffer this large takes a
// full record in one read, so each received record becomes exactly one application_data_ entry.
constexpr std::size_t kMaxRecordPlaintext = 16384;
constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// Ignoring the previous value means OpenSSL's own timer never backs off. The doubling happens in
// handle_timeout(), on `rto`.
unsigned int long_timer(SSL* /*ssl*/, unsigned int /*previous_us*/) { return kOpenSslTimerUs; }

const char* openssl_profile_name(srtp::SrtpProfile profile) {
  switch (profile) {
    case srtp::SrtpProfile::Aes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
    case srtp::SrtpProfile::Aes128CmHmacSha1_32: return "SRTP_AES128_CM_SHA1_32";
    case srtp::SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case srtp::SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
  }
  return "";
}

// With a null `out`, i2d_X509 allocates the buffer itself, so it has to be released with
// OPENSSL_free after the copy. An encoding failure gives an empty result rather than an error.
base::Bytes der_of(X509* x) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  if (len <= 0) return {};
  base::Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

}  // namespace

std::string to_string(DtlsRole role) {
  switch (role) {
    case DtlsRole::Unspecified: return "unspecified";
    case DtlsRole::Auto: return "auto";
    case DtlsRole::Client: return "client";
    case DtlsRole::Server: return "server";
  }
  return "unknown(" + std::to_string(static_cast<int>(role)) + ")";
}

// An explicit remote role wins, then an explicit answering role, and only then the ICE role. With
// remote Auto, answering Unspecified and ice_controlling true the result is Server; a peer that
// reaches the last line with ice_controlling false gets Client, so the two sides complement each
// other.
DtlsRole decide_dtls_role(DtlsRole remote, DtlsRole answering, bool ice_controlling) {
  if (remote == DtlsRole::Client) return DtlsRole::Server;
  if (remote == DtlsRole::Server) return DtlsRole::Client;
  if (answering == DtlsRole::Client || answering == DtlsRole::Server) return answering;
  return ice_controlling ? DtlsRole::Server : DtlsRole::Client;
}

std::string to_string(DtlsState state) {
  switch (state) {
    case DtlsState::New: return "new";
    case DtlsState::Connecting: return "connecting";
    case DtlsState::Connected: return "connected";
    case DtlsState::Closed: return "closed";
    case DtlsState::Failed: return "failed";
  }
  return "unknown(" + std::to_string(static_cast<int>(state)) + ")";
}

std::string to_string(DtlsEvent::Kind kind) {
  switch (kind) {
    case DtlsEvent::Kind::Connected: return "connected";
    case DtlsEvent::Kind::Closed: return "closed";
    case DtlsEvent::Kind::Failed: return "failed";
  }
  return "unknown(" + std::to_string(static_cast<int>(kind)) + ")";
}

// The output keeps the order of `codes`, which becomes the order of the use_srtp list built in
// setup_connection(). Codes that are unknown or that the provider cannot handle are dropped
// silently, and it is an error only when nothing remains. An empty list means the defaults, not
// "no SRTP".
base::Result<std::vector<srtp::SrtpProfile>> select_srtp_profiles(const std::vector<std::uint16_t>& codes,
                                                                  const CryptoProvider& provider) {
  std::vector<srtp::SrtpProfile> out;
  for (std::uint16_t code : codes.empty() ? kDefaultSrtpProfiles : codes) {
    if (code == srtp::kUnsupportedProfileCode || !provider.supports_srtp_profile(code)) continue;
    if (auto profile = srtp::profile_from_code(code)) out.push_back(*profile);
  }
  if (out.empty()) {
    return base::internal_error("crypto: crypto provider " + provider.name() +
                                " supports none of the configured SRTP protection profiles");
  }
  return out;
}

// OpenSSL and the channel hold raw pointers to this record: the SSL's app data, the BIO's channel
// and the captured reference in on_timer. It must therefore keep its address for as long as `ssl`
// exists, which the endpoint ensures by holding it through a unique_ptr.
struct DtlsEndpoint::Impl {
  DatagramChannel channel;
  std::shared_ptr<CryptoProvider> provider;
  std::vector<Fingerprint> remote_fingerprints;
  std::optional<base::Error> verify_error;  // why the peer's certificate was refused

  // on_timer() is called from inside OpenSSL and receives no time, so it reads this field. Every
  // endpoint method that takes `now` must store it here before it calls OpenSSL, or a new deadline
  // would be computed from an old instant.
  base::Instant now{};
  bool timer_armed = false;
  base::Instant deadline{};
  // The wait for the next deadline. It starts at initial_rto, doubles up to max_rto on each expiry
  // and returns to initial_rto when OpenSSL disarms the timer.
  base::Duration rto{};
  base::Duration initial_rto{};
  base::Duration max_rto{};

  // Declared last so they are freed first: the SSL's BIO and callbacks point into this record.
  SslCtxPtr ctx;
  SslPtr ssl;

  void on_timer(bool armed) {
    if (!armed) {
      timer_armed = false;
      rto = initial_rto;  // the flight was answered: the next one starts from the initial wait
      return;
    }
    timer_armed = true;
    deadline = now + rto;
  }

  // verify_peer() replaces OpenSSL's chain validation: the peer is accepted only by fingerprint. The
  // context may serve several endpoints, so the endpoint is found through the connection.
  static int verify_peer(X509_STORE_CTX* store, void* /*arg*/) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
    // Without an endpoint there are no fingerprints to compare with, so the certificate is
    // refused.
    if (self == nullptr) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    // The certificate is borrowed from the store and must not be freed here. If there is none,
    // `chain` stays empty and verify_fingerprint() answers "no certificate".
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::vector<base::Bytes> chain;
    if (leaf != nullptr) chain.push_back(der_of(leaf));
    base::Status status = verify_fingerprint(chain, self->remote_fingerprints, *self->provider);
    if (status.ok()) return 1;
    // OpenSSL's error queue would report only that verification failed. Keeping the precise reason
    // here lets drive_handshake() return it to the caller.
    self->verify_error = status.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
};

// Making and dropping one context runs OpenSSL's lazy initialization ahead of the first endpoint.
// call_once lets it happen a single time even when several threads call this together.
void prepare_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    SslCtxPtr ctx(SSL_CTX_new(DTLS_method()));
    ERR_clear_error();  // a context that cannot be made now is reported by the first endpoint
  });
}

DtlsEndpoint::DtlsEndpoint(DtlsConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

DtlsEndpoint::~DtlsEndpoint() = default;

namespace {

// Runs first in create(), before any OpenSSL object exists. Later code relies on its guarantees: a
// non-null provider, a non-empty chain, a concrete role and ordered timeouts.
base::Status check_config(const DtlsConfig& config) {
  if (config.role != DtlsRole::Client && config.role != DtlsRole::Server) {
    return base::invalid_input("dtls: role must be client or server, not " + to_string(config.role));
  }
  if (!config.crypto_provider) return base::invalid_input("dtls: no crypto provider");
  if (config.certificate.chain.empty() || !config.certificate.private_key.valid()) {
    return base::invalid_input("no certificate");
  }
  if (config.remote_fingerprints.empty()) {
    return base::invalid_input("dtls: no remote fingerprint to authenticate the peer");
  }
  // The lower bound also keeps the `mtu - 64` fallback in max_application_data() from wrapping: at
  // 256 it gives 192.
  if (config.mtu < 256 || config.mtu > 65507) return base::invalid_input("dtls: mtu outside 256..65507");
  // A zero wait would put each deadline at `now`, and a maximum below the initial wait would make
  // the backoff shrink.
  if (config.initial_retransmit <= base::Duration::zero() || config.max_retransmit < config.initial_retransmit) {
    return base::invalid_input("dtls: retransmission timeouts must be positive and ordered");
  }
  // Zero accepts the record layer's own window. Any other size is refused instead of being
  // ignored, so a caller cannot believe in a window that is not in force.
  if (config.replay_window != 0 && config.replay_window != kReplayWindow) {
    return base::invalid_input("dtls: a replay window of " + std::to_string(config.replay_window) +
                               " records is not supported (the record layer keeps " + std::to_string(kReplayWindow) +
                               ")");
  }
  return {};
}

// Turns numeric suite codes into the colon-separated names that SSL_set_cipher_list expects, in
// the given order. One unknown code fails the whole list.
base::Result<std::string> cipher_list(SSL* ssl, const std::vector<std::uint16_t>& codes) {
  if (codes.empty()) return std::string(kDefaultCiphers);
  std::string list;
  for (std::uint16_t code : codes) {
    // SSL_CIPHER_find takes the code as it appears on the wire, high byte first: 0xc02b becomes
    // {0xc0, 0x2b}.
    const unsigned char wire[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, wire);
    if (cipher == nullptr) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "%04x", code);
      return base::invalid_input(std::string("dtls: unknown cipher suite 0x") + hex);
    }
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  return list;
}

}  // namespace

namespace {

// setup_context() loads the local certificate and installs fingerprint-only peer verification.
base::Result<SslCtxPtr> setup_context(const Certificate& local) {
  // The error queue belongs to the thread and outlives calls, so entries left by earlier OpenSSL
  // use would otherwise show up in the messages below.
  ERR_clear_error();
  SslCtxPtr made(SSL_CTX_new(DTLS_method()));
  if (!made) return base::internal_error("dtls: " + openssl_error_text("cannot create context"));
  SSL_CTX* ctx = made.get();
  // Minimum and maximum are equal, so a completed handshake can only be DTLS 1.2;
  // finish_handshake() relies on this when it reports the version as a constant.
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // Every connection has fresh certificates and is never resumed: no session tickets and no session
  // cache. A ticket cost the server its encryption and the client a copy of the session, which
  // parses the peer's certificate once more, all inside the last flight; the cache of a context
  // shared by many endpoints kept every peer's certificate for minutes.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // d2i_X509 advances the pointer it is given, so it gets a local copy. front() needs a non-empty
  // chain, which DtlsContext::prepare() checks.
  const unsigned char* p = local.chain.front().data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(local.chain.front().size())));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pkey_of(local.private_key)) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::invalid_input("dtls: " + openssl_error_text("cannot use the local certificate"));
  }
  // Starts at 1 because the leaf is already installed.
  for (std::size_t i = 1; i < local.chain.size(); ++i) {
    const unsigned char* q = local.chain[i].data();
    X509* extra = d2i_X509(nullptr, &q, static_cast<long>(local.chain[i].size()));
    // SSL_CTX_add1_chain_cert takes its own reference, so `extra` is freed whether or not it was
    // added. X509_free accepts the null left by a failed parse.
    const bool added = extra != nullptr && SSL_CTX_add1_chain_cert(ctx, extra) == 1;
    X509_free(extra);
    if (!added) return base::invalid_input("dtls: " + openssl_error_text("cannot use the certificate chain"));
  }
  // The peer must present a certificate; its chain is judged only by verify_peer (fingerprints).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsEndpoint::Impl::verify_peer, nullptr);
  return made;
}

// setup_connection() makes the SSL object: ciphers, use_srtp, MTU, timer and the datagram BIO.
base::Status setup_connection(DtlsEndpoint::Impl& impl, const DtlsConfig& cfg,
                              const std::vector<srtp::SrtpProfile>& profiles) {
  impl.ssl.reset(SSL_new(impl.ctx.get()));
  if (!impl.ssl) return base::internal_error("dtls: " + openssl_error_text("cannot create connection"));
  SSL* ssl = impl.ssl.get();
  SSL_set_app_data(ssl, &impl);  // for verify_peer
  // Needs the SSL to exist already, because the code lookup goes through the connection's method.
  ORV_ASSIGN_OR_RETURN(std::string ciphers, cipher_list(ssl, cfg.cipher_suites));
  if (SSL_set_cipher_list(ssl, ciphers.c_str()) != 1) {
    return base::invalid_input("dtls: " + openssl_error_text("no usable cipher suite"));
  }
  std::string names;
  for (auto profile : profiles) {
    if (!names.empty()) names += ':';
    names += openssl_profile_name(profile);
  }
  // SSL_set_tlsext_use_srtp returns 0 on success.
  if (SSL_set_tlsext_use_srtp(ssl, names.c_str()) != 0) {
    return base::internal_error("dtls: " + openssl_error_text("cannot set the SRTP profiles"));
  }
  // Stops OpenSSL from asking the BIO for an MTU and replacing the configured one. The channel is
  // given the same cfg.mtu in create(), so OpenSSL's fragmentation and the channel's packing work
  // to one limit.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, static_cast<long>(cfg.mtu));
  DTLS_set_timer_cb(ssl, long_timer);
  BIO* bio = new_datagram_bio(&impl.channel);
  if (bio == nullptr) return base::internal_error("dtls: " + openssl_error_text("cannot create BIO"));
  // When both directions use the same BIO, SSL_set_bio takes over a single reference, so nothing
  // here may free `bio` afterwards.
  SSL_set_bio(ssl, bio, bio);  // one BIO for both directions; the SSL owns it
  if (cfg.role == DtlsRole::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return {};
}

}  // namespace

// Holds what endpoints can share: a configured SSL_CTX and the leaf that identifies it.
// Per-connection settings stay on each SSL in setup_connection().
struct DtlsContext::Impl {
  SslCtxPtr ctx;
  base::Bytes leaf;  // the DER of the certificate it presents
};

DtlsContext::DtlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtlsContext::~DtlsContext() = default;

base::Result<std::shared_ptr<const DtlsContext>> DtlsContext::prepare(const Certificate& certificate) {
  if (certificate.chain.empty() || !certificate.private_key.valid()) return base::invalid_input("no certificate");
  // Reads the certificate back from its DER, so malformed DER or a private key that does not
  // belong to the leaf fails here rather than during a handshake.
  ORV_ASSIGN_OR_RETURN(Certificate local, certificate_from_der(certificate.chain, certificate.private_key));
  auto impl = std::make_unique<Impl>();
  ORV_ASSIGN_OR_RETURN(impl->ctx, setup_context(local));
  impl->leaf = local.chain.front();
  return std::shared_ptr<const DtlsContext>(new DtlsContext(std::move(impl)));
}

// Compares the leaf's DER byte for byte. Further chain certificates do not take part, and an empty
// chain never matches.
bool DtlsContext::presents(const Certificate& certificate) const {
  return !certificate.chain.empty() && certificate.chain.front() == impl_->leaf;
}

// Checks the configuration, selects the profiles, obtains a context, then connects the endpoint's
// queues and counters to the channel before the SSL is made. No datagram is produced until start()
// or, for a server, the first handle_receive().
base::Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(DtlsConfig config) {
  ORV_TRY(check_config(config));
  ORV_ASSIGN_OR_RETURN(std::vector<srtp::SrtpProfile> profiles,
                       select_srtp_profiles(config.srtp_profiles, *config.crypto_provider));
  // The certificate sent to the peer comes from the context, not from the config. A mismatch would
  // present a leaf whose fingerprint differs from that of the configured certificate.
  if (config.context && !config.context->presents(config.certificate)) {
    return base::invalid_input("dtls: the prepared context presents another certificate");
  }
  std::shared_ptr<const DtlsContext> context = config.context;
  if (!context) {
    ORV_ASSIGN_OR_RETURN(context, DtlsContext::prepare(config.certificate));
  }

  // `config` is moved from here on; use `cfg`, which refers to the endpoint's own copy.
  std::unique_ptr<DtlsEndpoint> endpoint(new DtlsEndpoint(std::move(config)));
  Impl& impl = *endpoint->impl_;
  const DtlsConfig& cfg = endpoint->config_;
  impl.provider = cfg.crypto_provider;
  impl.remote_fingerprints = cfg.remote_fingerprints;
  impl.initial_rto = impl.rto = cfg.initial_retransmit;
  impl.max_rto = cfg.max_retransmit;
  // The channel writes straight into the endpoint's members. These pointers stay valid because the
  // endpoint lives on the heap and only its unique_ptr is moved.
  impl.channel.out = &endpoint->transmit_;
  impl.channel.mtu = cfg.mtu;
  impl.channel.datagrams_sent = &endpoint->datagrams_sent_;
  impl.channel.on_timer = [&impl](bool armed) { impl.on_timer(armed); };
  SSL_CTX* shared = context->impl().ctx.get();
  // The endpoint needs its own reference: a context prepared above is released when this function
  // returns, and SslCtxPtr will free one reference when the endpoint is destroyed.
  SSL_CTX_up_ref(shared);
  impl.ctx.reset(shared);
  ORV_TRY(setup_connection(impl, cfg, profiles));
  return endpoint;
}

// A client sends its ClientHello at once. A server only changes state, and its first handshake
// step runs when a datagram arrives.
base::Status DtlsEndpoint::start(base::Instant now) {
  if (state_ != DtlsState::New) return base::state_error("dtls: endpoint already started");
  impl_->now = now;
  state_ = DtlsState::Connecting;
  if (config_.role == DtlsRole::Server) return {};  // waits for the ClientHello
  return drive_handshake();
}

// The one way into Failed. The Failed event is pushed last, and handle_receive() depends on that
// when it reads the error back from events_.back().
void DtlsEndpoint::fail(base::Error error) {
  state_ = DtlsState::Failed;
  impl_->timer_armed = false;
  impl_->channel.end_datagram();  // an alert OpenSSL wrote still leaves
  events_.push_back(DtlsEvent{DtlsEvent::Kind::Failed, error});
}

// Advances the handshake as far as the available input allows. Needing more input is success, so
// an OK status does not mean connected; check the state or the Connected event.
base::Status DtlsEndpoint::drive_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(impl_->ssl.get());
  // Closes the datagram before the result is looked at, so that the end of a flight leaves even
  // when the handshake now waits or fails.
  impl_->channel.end_datagram();
  if (r == 1) return finish_handshake();
  // SSL_get_error also looks at the error queue, so it has to run before the queue is cleared.
  const int err = SSL_get_error(impl_->ssl.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return {};
  }
  base::Error error = impl_->verify_error ? *impl_->verify_error
                                          : base::peer_error("dtls: handshake failed: " + openssl_error_text());
  ERR_clear_error();
  fail(error);
  return error;
}

// OpenSSL's handshake succeeding is not enough: the extended master secret and a known SRTP
// profile are required too. On refusal SSL_shutdown writes its alert into the channel first, and
// fail() then closes that datagram so it can be sent.
base::Status DtlsEndpoint::finish_handshake() {
  SSL* ssl = impl_->ssl.get();
  if (SSL_get_extms_support(ssl) != 1) {
    base::Error error = base::peer_error("dtls: peer did not negotiate the extended master secret");
    SSL_shutdown(ssl);
    fail(error);
    return error;
  }
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
  auto profile = selected ? srtp::profile_from_code(static_cast<std::uint16_t>(selected->id)) : std::nullopt;
  if (!profile) {
    base::Error error = base::peer_error("no such SRTP Profile");
    SSL_shutdown(ssl);
    fail(error);
    return error;
  }
  ConnectionInfo info;
  info.version = "DTLS 1.2";
  info.srtp_profile = *profile;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) info.cipher_suite = SSL_CIPHER_get_name(cipher);
  info.is_client = config_.role == DtlsRole::Client;
  // The leaf is added separately so that it is first for both roles. For a chain of leaf and one
  // CA, a client skips index 0 and adds the CA from index 1, while a server finds the CA at index
  // 0; both end with {leaf, CA}.
  if (X509* peer = SSL_get0_peer_certificate(ssl)) info.peer_certificates.push_back(der_of(peer));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    // A client's chain starts with the server's leaf; a server's holds only the client's extras.
    for (int i = info.is_client ? 1 : 0; i < sk_X509_num(chain); ++i) {
      info.peer_certificates.push_back(der_of(sk_X509_value(chain, i)));
    }
  }
  info_ = std::move(info);
  state_ = DtlsState::Connected;
  events_.push_back(DtlsEvent{DtlsEvent::Kind::Connected, std::nullopt});
  return {};
}

// Reads until OpenSSL has nothing left, because one datagram can carry several records and the BIO
// hands it over only once. A call to fail() ends the loop by changing state_.
void DtlsEndpoint::read_application_data() {
  std::array<std::uint8_t, kMaxRecordPlaintext> buffer;
  while (state_ == DtlsState::Connected) {
    ERR_clear_error();
    const int n = SSL_read(impl_->ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      application_data_.emplace_back(buffer.begin(), buffer.begin() + n);
      continue;
    }
    const int err = SSL_get_error(impl_->ssl.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // The peer sent close_notify, an orderly end that is reported as Closed rather than Failed.
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::Closed;
      impl_->timer_armed = false;
      events_.push_back(DtlsEvent{DtlsEvent::Kind::Closed, std::nullopt});
      break;
    }
    fail(base::peer_error("dtls: connection failed: " + openssl_error_text()));
  }
  ERR_clear_error();
  // Reading can also make OpenSSL write, for example when it repeats its last flight for a peer
  // that missed it.
  impl_->channel.end_datagram();
}

// A server in New starts itself on its first datagram; a client must have been started. `datagram`
// is only borrowed for the duration of the call.
base::Status DtlsEndpoint::handle_receive(base::Instant now, base::ByteView datagram) {
  if (state_ == DtlsState::New && config_.role == DtlsRole::Server) ORV_TRY(start(now));
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) {
    return base::state_error("dtls: datagram received while " + to_string(state_));
  }
  impl_->now = now;
  ++datagrams_received_;
  impl_->channel.inbound = datagram;
  base::Status status;
  if (state_ == DtlsState::Connecting) status = drive_handshake();
  // Tests the state again instead of using `else`: the datagram that completes the handshake may
  // also contain application records, and those would otherwise wait for the next datagram.
  if (status.ok() && state_ == DtlsState::Connected) read_application_data();
  // Drops the view even if OpenSSL did not read it, since the caller's bytes may be gone after the
  // return.
  impl_->channel.inbound.reset();
  impl_->channel.end_datagram();
  // read_application_data() returns nothing, so its failure is seen through the state, and the
  // error is taken from the event fail() has just pushed.
  if (status.ok() && state_ == DtlsState::Failed) return events_.back().error.value();
  return status;
}

// Calling this early or with no timer armed does nothing, so the owner may call it on any tick.
base::Status DtlsEndpoint::handle_timeout(base::Instant now) {
  impl_->now = now;
  if (!impl_->timer_armed || now < impl_->deadline) return {};
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return {};
  if (impl_->channel.timer == nullptr) {
    impl_->timer_armed = false;
    return base::internal_error("dtls: retransmission timer was armed without a time");
  }
  // Must come before DTLSv1_handle_timeout, which re-arms and so makes on_timer() compute the
  // deadline from `rto`. With an initial wait of 400 ms and a maximum of 1000 ms the waits are
  // 400, 800, 1000, 1000.
  impl_->rto = std::min(impl_->rto * 2, impl_->max_rto);
  // Mark OpenSSL's timer as long expired (a non-zero time in 1970), see the top of this file.
  impl_->channel.timer->tv_sec = 1;
  impl_->channel.timer->tv_usec = 0;
  ERR_clear_error();
  const int r = DTLSv1_handle_timeout(impl_->ssl.get());
  impl_->channel.end_datagram();
  // A negative result means OpenSSL gave up or could not resend; the endpoint then fails for good.
  if (r < 0) {
    base::Error error = base::timeout_error("dtls: handshake timed out after " + std::to_string(retransmissions_) +
                                            " retransmissions");
    ERR_clear_error();
    fail(error);
    return error;
  }
  // Zero means OpenSSL saw no expired timer. Disarming keeps the owner from being called again and
  // again for a deadline that has already passed.
  if (r == 0) {
    impl_->timer_armed = false;
    return base::internal_error("dtls: OpenSSL did not retransmit on an expired timer");
  }
  ++retransmissions_;
  return {};
}

// OpenSSL answers 0 while it cannot compute the record overhead, as before a cipher is agreed. The
// fallback then reserves 64 bytes: 1200 gives 1136.
std::size_t DtlsEndpoint::max_application_data() const {
  const std::size_t mtu = DTLS_get_data_mtu(impl_->ssl.get());
  return mtu != 0 ? mtu : config_.mtu - 64;
}

base::Status DtlsEndpoint::write(base::Instant now, base::ByteView data) {
  if (state_ != DtlsState::Connected) return base::state_error("dtls: not connected");
  // SSL_write has no defined behaviour for zero bytes.
  if (data.empty()) return base::invalid_input("dtls: empty record");
  if (data.size() > kMaxRecordPlaintext) {
    return base::invalid_input("dtls: record of " + std::to_string(data.size()) + " bytes over " +
                               std::to_string(kMaxRecordPlaintext));
  }
  impl_->now = now;
  ERR_clear_error();
  const int n = SSL_write(impl_->ssl.get(), data.data(), static_cast<int>(data.size()));
  impl_->channel.end_datagram();
  // One write is one record, so anything other than the full size is treated as fatal to the
  // connection, not as a partial write to resume.
  if (n != static_cast<int>(data.size())) {
    base::Error error = base::internal_error("dtls: write failed: " + openssl_error_text());
    fail(error);
    return error;
  }
  return {};
}

// From New it only marks the endpoint closed, and Failed or Closed stay as they are. Otherwise it
// sends close_notify once without waiting for the peer's answer. No Closed event is queued; that
// event reports a close by the peer.
void DtlsEndpoint::close(base::Instant now) {
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) {
    if (state_ == DtlsState::New) state_ = DtlsState::Closed;
    return;
  }
  impl_->now = now;
  ERR_clear_error();
  SSL_shutdown(impl_->ssl.get());
  // SSL_shutdown reports an error when the handshake is still running; it is discarded so that it
  // cannot surface in a later message.
  ERR_clear_error();
  impl_->channel.end_datagram();
  impl_->timer_armed = false;
  state_ = DtlsState::Closed;
}

// Returns the oldest finished datagram, or nothing. Callers should drain it after each call that
// can write, including handle_timeout() and close().
std::optional<base::Bytes> DtlsEndpoint::poll_transmit() {
  if (transmit_.empty()) return std::nullopt;
  base::Bytes d = std::move(transmit_.front());
  transmit_.pop_front();
  return d;
}

std::optional<base::Bytes> DtlsEndpoint::poll_application_data() {
  if (application_data_.empty()) return std::nullopt;
  base::Bytes d = std::move(application_data_.front());
  application_data_.pop_front();
  return d;
}

std::optional<DtlsEvent> DtlsEndpoint::poll_event() {
  if (events_.empty()) return std::nullopt;
  DtlsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// The deadline can change with every call into the endpoint, so ask again after each one instead
// of keeping the value.
std::optional<base::Instant> DtlsEndpoint::poll_timeout() const {
  if (!impl_->timer_armed) return std::nullopt;
  return impl_->deadline;
}

// Works only while Connected. The zero arguments at the end select an export without a context
// value, which is different from an empty context; both peers have to make the same choice to get
// equal bytes.
base::Result<srtp::SecretBytes> DtlsEndpoint::export_keying_material(std::string_view label,
                                                                     std::size_t length) const {
  if (state_ != DtlsState::Connected) return base::state_error("dtls: not connected");
  srtp::SecretBytes out(length);
  const std::string label_text(label);
  if (SSL_export_keying_material(impl_->ssl.get(), out.data(), length, label_text.c_str(), label_text.size(),
                                 nullptr, 0, 0) != 1) {
    return base::internal_error("dtls: keying material export failed: " + openssl_error_text());
  }
  return out;
}

// info_ outlives the connection, so after a close the first check passes and
// export_keying_material() refuses instead. Both peers export the same bytes, and is_client tells
// the split which keys are the local ones.
base::Result<srtp::SrtpKeys> DtlsEndpoint::export_srtp_keys() const {
  if (!info_) return base::state_error("dtls: not connected");
  ORV_ASSIGN_OR_RETURN(srtp::SecretBytes material,
                       export_keying_material("EXTRACTOR-dtls_srtp", srtp::keying_material_length(info_->srtp_profile)));
  return srtp::split_keying_material(info_->srtp_profile, material.view(), info_->is_client);
}

}  // namespace rtc::dtls
