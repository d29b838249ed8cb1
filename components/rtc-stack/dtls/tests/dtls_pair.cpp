/*
 * Runs two DTLS endpoints against each other over two emulated links, without real sockets or real
 * time. The constructor builds the endpoints, start() begins the handshake and run() repeats
 * step() until nothing is pending. Each step jumps the clock to the next arrival or timer,
 * delivers what is due, fires timers and passes new output to the links. drain() is the one place
 * where output leaves an endpoint, and it fills the Side records that the tests read.
 */
#include "dtls_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace rtc::dtls::testing {

// Looks through the recorded events and not at the current state, so it stays true after the
// connection is closed.
bool Side::connected() const {
  return std::any_of(events.begin(), events.end(), [](const DtlsEvent& e) { return e.kind == DtlsEvent::Kind::Connected; });
}

bool Side::failed() const { return !failure().empty(); }

// A Failed event without an error yields "failed" and not an empty string, because failed() relies
// on the text being non-empty.
std::string Side::failure() const {
  for (const auto& e : events) {
    if (e.kind == DtlsEvent::Kind::Failed) return e.error ? e.error->message : "failed";
  }
  return "";
}

// The three certificates are generated on the first call and kept for the life of the process, so
// an index always gives the same one and the reference stays valid. An index outside 0 to 2
// throws.
const Certificate& test_certificate(int index) {
  static std::vector<Certificate> certs = [] {
    std::vector<Certificate> v;
    auto provider = openssl_crypto_provider();
    for (int i = 0; i < 3; ++i) v.push_back(*generate_self_signed(*provider));
    return v;
  }();
  return certs.at(static_cast<std::size_t>(index));
}

namespace {

// The accepted fingerprints are computed from expected_peer. Passing a certificate the peer does
// not present is thus all it takes to make the handshake fail.
std::unique_ptr<DtlsEndpoint> make_endpoint(DtlsRole role, const Certificate& own, const Certificate& expected_peer,
                                            std::vector<std::uint16_t> profiles, std::size_t mtu,
                                            std::shared_ptr<const DtlsContext> context = nullptr) {
  auto provider = openssl_crypto_provider();
  DtlsConfig config;
  config.role = role;
  config.certificate = own;
  config.remote_fingerprints = *certificate_fingerprints(expected_peer, *provider);
  config.srtp_profiles = std::move(profiles);
  config.crypto_provider = provider;
  config.mtu = mtu;
  config.context = std::move(context);
  auto endpoint = DtlsEndpoint::create(std::move(config));
  EXPECT_TRUE(endpoint.ok()) << endpoint.error().message;
  return std::move(endpoint).value();
}

}  // namespace

DtlsPair::DtlsPair(PairOptions options)
    : now(base::Instant{} + std::chrono::hours(1)),
      started(now),
      client_cert(test_certificate(options.swap_certificates ? 1 : 0)),
      server_cert(test_certificate(options.swap_certificates ? 0 : 1)),
      to_server_(options.link),
      to_client_([&] {
        auto c = options.link;
        // A different seed keeps the two directions from losing the same datagrams in step.
        c.seed += 1;
        return c;
      }()) {
  // Neither side presents the third certificate, so its fingerprint can match no peer here.
  const Certificate& stranger = test_certificate(2);
  client.endpoint = make_endpoint(DtlsRole::Client, client_cert,
                                  options.wrong_fingerprint_at_client ? stranger : server_cert,
                                  options.client_profiles, options.mtu);
  server.endpoint = make_endpoint(DtlsRole::Server, server_cert,
                                  options.wrong_fingerprint_at_server ? stranger : client_cert,
                                  options.server_profiles, options.mtu, options.server_context);
}

void DtlsPair::start() {
  started = now;
  EXPECT_TRUE(client.endpoint->start(now).ok());
  EXPECT_TRUE(server.endpoint->start(now).ok());
  drain(client, to_server_, drop_from_client);
  drain(server, to_client_, drop_from_server);
}

void DtlsPair::drain(Side& side, netsim::Link& link, const std::function<bool(std::uint64_t)>& drop) {
  while (auto d = side.endpoint->poll_transmit()) {
    // The index is taken before the filter runs, so dropped datagrams count as sent and a resent
    // one gets a new index.
    const std::uint64_t index = side.sent++;
    side.largest = std::max(side.largest, d->size());
    if (drop && drop(index)) continue;
    link.send(now, std::move(*d));
  }
  while (auto e = side.endpoint->poll_event()) side.events.push_back(std::move(*e));
  while (auto a = side.endpoint->poll_application_data()) side.received.push_back(std::move(*a));
}

bool DtlsPair::step() {
  // Output made outside step() (writes, close) leaves first.
  drain(client, to_server_, drop_from_client);
  drain(server, to_client_, drop_from_server);
  std::optional<base::Instant> next;
  auto consider = [&](std::optional<base::Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(to_server_.next_arrival());
  consider(to_client_.next_arrival());
  consider(client.endpoint->poll_timeout());
  consider(server.endpoint->poll_timeout());
  if (!next) return false;
  // A deadline may already lie in the past, and the clock must not run backwards.
  now = std::max(now, *next);
  while (auto d = to_server_.poll(now)) {
    if (auto s = server.endpoint->handle_receive(now, d->data); !s.ok()) server.errors.push_back(s.error());
  }
  while (auto d = to_client_.poll(now)) {
    if (auto s = client.endpoint->handle_receive(now, d->data); !s.ok()) client.errors.push_back(s.error());
  }
  // Timers are checked after the arrivals, so an answer that lands exactly on a deadline is
  // handled first. The call is made in every step, even when only a datagram was due.
  if (auto s = client.endpoint->handle_timeout(now); !s.ok()) client.errors.push_back(s.error());
  if (auto s = server.endpoint->handle_timeout(now); !s.ok()) server.errors.push_back(s.error());
  drain(client, to_server_, drop_from_client);
  drain(server, to_client_, drop_from_server);
  return true;
}

void DtlsPair::run(base::Duration limit) {
  const base::Instant end = now + limit;
  // The limit is checked before a step, so the last step may jump beyond it. When the work runs
  // out earlier, the clock stays at the last event, which lets tests measure durations as now
  // minus started.
  while (now <= end && step()) {
  }
}

}  // namespace rtc::dtls::testing
