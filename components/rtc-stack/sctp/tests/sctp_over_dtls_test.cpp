// SCTP over DTLS over an emulated network: two DTLS endpoints and two associations on a virtual
// clock, the association's MTU taken from the DTLS endpoint's payload figure, so that every
// datagram on the wire stays within the DTLS MTU.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netsim/link.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/crypto_provider.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/sctp/association.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::dtls::DtlsEndpoint;
using rtc::dtls::DtlsEvent;
using rtc::dtls::DtlsRole;
using rtc::sctp::Association;
using rtc::sctp::AssociationEvent;

constexpr std::size_t kDtlsMtu = 1200;

struct Node {
  std::unique_ptr<DtlsEndpoint> dtls;
  std::unique_ptr<Association> sctp;
  std::vector<AssociationEvent> events;
  std::vector<rtc::sctp::Message> received;
  std::size_t largest_datagram = 0;    // largest DTLS datagram put on the link
  std::size_t largest_sctp_packet = 0; // largest SCTP packet handed to DTLS
  std::string failure;

  bool sctp_connected() const {
    return std::any_of(events.begin(), events.end(),
                       [](const AssociationEvent& e) { return std::holds_alternative<rtc::sctp::Connected>(e); });
  }
};

class SctpOverDtls : public ::testing::Test {
 protected:
  SctpOverDtls() : to_server_(link_config(7)), to_client_(link_config(8)) {
    auto provider = rtc::dtls::openssl_crypto_provider();
    auto client_cert = *rtc::dtls::generate_self_signed(*provider);
    auto server_cert = *rtc::dtls::generate_self_signed(*provider);
    client_.dtls = make_dtls(DtlsRole::Client, client_cert, server_cert, provider);
    server_.dtls = make_dtls(DtlsRole::Server, server_cert, client_cert, provider);
    EXPECT_TRUE(client_.dtls->start(now_).ok());
    EXPECT_TRUE(server_.dtls->start(now_).ok());
    flush(client_, to_server_);
    flush(server_, to_client_);
  }

  static netsim::LinkConfig link_config(std::uint64_t seed) {
    netsim::LinkConfig c;
    c.delay = 15ms;
    c.jitter = 2ms;
    c.loss = 0.2;  // the DTLS handshake must recover lost flights; see lossless() for the SCTP part
    c.seed = seed;
    return c;
  }

  static std::unique_ptr<DtlsEndpoint> make_dtls(DtlsRole role, const rtc::dtls::Certificate& own,
                                                 const rtc::dtls::Certificate& peer,
                                                 std::shared_ptr<rtc::dtls::CryptoProvider> provider) {
    rtc::dtls::DtlsConfig config;
    config.role = role;
    config.certificate = own;
    config.remote_fingerprints = *rtc::dtls::certificate_fingerprints(peer, *provider);
    config.crypto_provider = std::move(provider);
    config.mtu = kDtlsMtu;
    auto endpoint = DtlsEndpoint::create(std::move(config));
    EXPECT_TRUE(endpoint.ok()) << endpoint.error().message;
    return std::move(endpoint).value();
  }

  // flush() moves SCTP output into DTLS, DTLS output onto the link, and DTLS input into SCTP, until
  // nothing is left to move. The association is created on the DTLS Connected event, sized to the
  // payload that one DTLS datagram carries.
  void flush(Node& n, netsim::Link& out) {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto e = n.dtls->poll_event()) {
        moved = true;
        if (e->kind == DtlsEvent::Kind::Connected && !n.sctp) {
          rtc::sctp::AssociationSettings settings;
          settings.mtu = static_cast<std::uint32_t>(n.dtls->max_application_data());
          const auto role = n.dtls->role() == DtlsRole::Client ? rtc::sctp::Role::Client : rtc::sctp::Role::Server;
          auto created = Association::create(role, settings, now_);
          ASSERT_TRUE(created.ok()) << created.error().message;
          n.sctp = std::move(created).value();
        } else if (e->kind == DtlsEvent::Kind::Failed) {
          n.failure = e->error ? e->error->message : "failed";
        }
      }
      while (auto d = n.dtls->poll_application_data()) {
        moved = true;
        ASSERT_TRUE(n.sctp) << "SCTP packet before the association exists";
        n.sctp->handle_receive(now_, *d);
      }
      if (n.sctp) {
        while (auto p = n.sctp->poll_transmit()) {
          moved = true;
          n.largest_sctp_packet = std::max(n.largest_sctp_packet, p->size());
          auto written = n.dtls->write(now_, *p);
          ASSERT_TRUE(written.ok()) << written.error().message;
        }
        while (auto e = n.sctp->poll_event()) {
          moved = true;
          n.events.push_back(std::move(*e));
        }
        for (std::uint16_t id : n.sctp->readable_streams()) {
          while (auto m = n.sctp->read(id)) {
            moved = true;
            n.received.push_back(std::move(*m));
          }
        }
      }
      while (auto d = n.dtls->poll_transmit()) {
        moved = true;
        n.largest_datagram = std::max(n.largest_datagram, d->size());
        out.send(now_, std::move(*d));
      }
    }
  }

  void step() {
    std::optional<base::Instant> next;
    auto consider = [&](std::optional<base::Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    consider(to_server_.next_arrival());
    consider(to_client_.next_arrival());
    for (Node* n : {&client_, &server_}) {
      consider(n->dtls->poll_timeout());
      if (n->sctp) consider(n->sctp->poll_timeout());
    }
    ASSERT_TRUE(next) << "nothing pending";
    now_ = std::max(now_, *next);
    while (auto d = to_server_.poll(now_)) (void)server_.dtls->handle_receive(now_, d->data);
    while (auto d = to_client_.poll(now_)) (void)client_.dtls->handle_receive(now_, d->data);
    for (Node* n : {&client_, &server_}) {
      if (auto t = n->dtls->poll_timeout(); t && *t <= now_) (void)n->dtls->handle_timeout(now_);
      if (n->sctp) {
        if (auto t = n->sctp->poll_timeout(); t && *t <= now_) n->sctp->handle_timeout(now_);
      }
    }
    flush(client_, to_server_);
    flush(server_, to_client_);
  }

  template <class Done>
  bool run_until(Done done, base::Duration limit = 30s) {
    const base::Instant end = now_ + limit;
    while (!done()) {
      if (now_ >= end || HasFatalFailure()) return false;
      step();
    }
    return true;
  }

  // lossless() keeps delay and jitter (so datagrams are reordered) but stops random loss. The SCTP
  // stack decides whether a chunk is old enough to retransmit on timeout by the wall clock, not by
  // the owner's `now`; on a virtual clock that runs ahead of it a lost tail chunk would wait for
  // real seconds. Fast retransmission and DTLS flight retransmission are covered with loss.
  void lossless() {
    for (netsim::Link* l : {&to_server_, &to_client_}) {
      auto c = l->config();
      c.loss = 0;
      l->set_config(c);
    }
  }

  base::Instant now_ = base::Instant{} + 1h;
  netsim::Link to_server_;
  netsim::Link to_client_;
  Node client_;
  Node server_;
};

base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

TEST_F(SctpOverDtls, MessagesBothWaysStayWithinTheDtlsMtu) {
  ASSERT_TRUE(run_until([&] { return client_.sctp && server_.sctp; })) << client_.failure << server_.failure;
  lossless();
  ASSERT_TRUE(run_until([&] { return client_.sctp_connected() && server_.sctp_connected(); }))
      << client_.failure << server_.failure;
  // The figure the association was sized to really is below the DTLS MTU: without it, a full SCTP
  // packet would leave as an oversized datagram.
  ASSERT_LT(client_.dtls->max_application_data(), kDtlsMtu);
  ASSERT_EQ(client_.sctp->max_message_size(), 65536u);

  const std::vector<std::size_t> sizes = {1, 1163, 1164, 4000, 65536};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(client_.sctp->send(now_, 1, 51, pattern(sizes[i], static_cast<std::uint8_t>(i))).ok());
    ASSERT_TRUE(server_.sctp->send(now_, 2, 53, pattern(sizes[i], static_cast<std::uint8_t>(i + 100))).ok());
  }
  flush(client_, to_server_);
  flush(server_, to_client_);
  ASSERT_TRUE(run_until([&] { return client_.received.size() == sizes.size() && server_.received.size() == sizes.size(); }))
      << "client got " << client_.received.size() << ", server got " << server_.received.size();

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(server_.received[i].stream_id, 1);
    EXPECT_EQ(server_.received[i].ppid, 51u);
    EXPECT_EQ(server_.received[i].payload, pattern(sizes[i], static_cast<std::uint8_t>(i)));
    EXPECT_EQ(client_.received[i].stream_id, 2);
    EXPECT_EQ(client_.received[i].ppid, 53u);
    EXPECT_EQ(client_.received[i].payload, pattern(sizes[i], static_cast<std::uint8_t>(i + 100)));
  }
  for (const Node* n : {&client_, &server_}) {
    EXPECT_LE(n->largest_sctp_packet, n->dtls->max_application_data());
    EXPECT_LE(n->largest_datagram, kDtlsMtu);
    EXPECT_GT(n->largest_datagram, kDtlsMtu - 100);  // full packets were used, not tiny ones
  }
  EXPECT_GT(client_.dtls->retransmissions() + server_.dtls->retransmissions(), 0u);  // the lossy handshake recovered
  EXPECT_EQ(client_.failure, "");
  EXPECT_EQ(server_.failure, "");
}

}  // namespace

