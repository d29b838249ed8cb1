// Prints the cost of a DTLS handshake between two in-memory endpoints (wall-clock, no network) and
// the SRTP protect + unprotect throughput of each profile for video-sized packets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace {

using namespace rtc;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each side accepts the other by the fingerprints of the certificate passed as `peer`, so a pair
// must be built crosswise: what is `own` for one is `peer` for the other.
std::unique_ptr<dtls::DtlsEndpoint> endpoint(dtls::DtlsRole role, const dtls::Certificate& own,
                                             const dtls::Certificate& peer, std::vector<std::uint16_t> profiles,
                                             const std::shared_ptr<dtls::CryptoProvider>& provider) {
  dtls::DtlsConfig c;
  c.role = role;
  c.certificate = own;
  c.remote_fingerprints = *dtls::certificate_fingerprints(peer, *provider);
  c.srtp_profiles = std::move(profiles);
  c.crypto_provider = provider;
  return std::move(dtls::DtlsEndpoint::create(std::move(c))).value();
}

// handshake() runs one handshake to completion in memory; returns the number of datagrams.
int handshake(dtls::DtlsEndpoint& client, dtls::DtlsEndpoint& server) {
  // Both endpoints are handed this one unchanging instant, so protocol time stands still while the
  // caller measures real time outside.
  const base::Instant now{};
  int datagrams = 0;
  (void)client.start(now).ok();
  // The limit of 8 rounds ends a handshake that stalls. The returned count doesn't tell success
  // from failure, so a caller that cares must check the state.
  for (int round = 0; round < 8 && !(client.state() == dtls::DtlsState::Connected &&
                                     server.state() == dtls::DtlsState::Connected);
       ++round) {
    while (auto d = client.poll_transmit()) {
      ++datagrams;
      (void)server.handle_receive(now, *d).ok();
    }
    // The server's queue is drained after the client's, so its answers go out in the same round;
    // what the client queues in reply waits for the next one.
    while (auto d = server.poll_transmit()) {
      ++datagrams;
      (void)client.handle_receive(now, *d).ok();
    }
  }
  return datagrams;
}

// `v` is a copy, so sorting leaves the caller's order alone. It must not be empty, and `p` runs
// from 0 to 1. The index is truncated, not interpolated: with 100 values, 0.5 gives 49.5, hence
// index 49, and 0.9 gives 89.1, hence index 89.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  auto provider = dtls::openssl_crypto_provider();
  constexpr int kCerts = 20;
  auto t0 = Clock::now();
  std::vector<dtls::Certificate> certs;
  // Twenty are made to average the cost; the handshakes below use just the first two.
  for (int i = 0; i < kCerts; ++i) certs.push_back(*dtls::generate_self_signed(*provider));
  std::printf("certificate generation (ECDSA P-256): %.3f ms each\n", ms_since(t0) / kCerts);

  constexpr int kHandshakes = 100;
  std::vector<double> times;
  int datagrams = 0;
  std::string cipher;
  for (int i = 0; i < kHandshakes; ++i) {
    auto client = endpoint(dtls::DtlsRole::Client, certs[0], certs[1], {}, provider);
    auto server = endpoint(dtls::DtlsRole::Server, certs[1], certs[0], {}, provider);
    // The clock starts after both endpoints exist, so their construction is not counted.
    auto start = Clock::now();
    datagrams = handshake(*client, *server);
    times.push_back(ms_since(start));
    if (client->state() != dtls::DtlsState::Connected) {
      std::printf("handshake %d failed\n", i);
      return 1;
    }
    cipher = client->connection_info()->cipher_suite;
  }
  std::printf("dtls handshake (%s, %d datagrams): median %.3f ms, p90 %.3f ms over %d\n", cipher.c_str(), datagrams,
              percentile(times, 0.5), percentile(times, 0.9), kHandshakes);

  // Both sides offer this single profile, which leaves the handshake no other to settle on.
  for (std::uint16_t code : {7, 8, 1, 2}) {
    auto client = endpoint(dtls::DtlsRole::Client, certs[0], certs[1], {code}, provider);
    auto server = endpoint(dtls::DtlsRole::Server, certs[1], certs[0], {code}, provider);
    handshake(*client, *server);
    // The client's local context protects and the server's remote one unprotects, so both must
    // derive from the same handshake.
    auto local = srtp::make_srtp_contexts(*client->export_srtp_keys());
    auto remote = srtp::make_srtp_contexts(*server->export_srtp_keys());
    if (!local.ok() || !remote.ok()) return 1;
    constexpr int kPackets = 50000;
    constexpr std::size_t kPayload = 1188;  // 12-byte header + payload = 1200 bytes
    base::Bytes packet(12 + kPayload, 0xab);
    // RTP version 2, with no padding, extension or contributing sources.
    packet[0] = 0x80;
    packet[1] = 102;
    auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      // The sequence number, high byte first: packet 300 gives 1 and 44. 50000 packets stay below
      // 65536, so no number repeats and replay protection has no cause to refuse one.
      packet[2] = static_cast<std::uint8_t>(i >> 8);
      packet[3] = static_cast<std::uint8_t>(i);
      auto protected_packet = local->local.protect_rtp(packet);
      auto plain = remote->remote.unprotect_rtp(*protected_packet);
      if (!plain.ok()) {
        std::printf("unprotect failed: %s\n", plain.error().message.c_str());
        return 1;
      }
    }
    // The time covers both operations, yet each packet's 1200 bytes count once.
    const double seconds = ms_since(start) / 1000.0;
    std::printf("srtp %-28s protect+unprotect: %8.0f packets/s, %7.1f MB/s of 1200-byte packets\n",
                srtp::to_string(*srtp::profile_from_code(code)).c_str(), kPackets / seconds,
                kPackets * 1200.0 / seconds / 1e6);
  }
  return 0;
}
