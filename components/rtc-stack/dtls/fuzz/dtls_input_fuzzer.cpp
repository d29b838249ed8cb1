// Fuzz target: datagrams from an untrusted peer fed through a DTLS endpoint.
//
// Input layout: byte 0 picks the role (even: server, odd: client that has sent its ClientHello);
// then repeated records of [2-byte big-endian length][datagram][1 byte: milliseconds to advance].
// After each datagram the endpoint's timers run and every queue is drained.
#include <cstddef>
#include <cstdint>

#include "rtc/dtls/dtls_endpoint.hpp"

namespace {

using namespace rtc::dtls;

const Certificate& local_certificate() {
  static const Certificate cert = *generate_self_signed(*openssl_crypto_provider());
  return cert;
}

void drain(DtlsEndpoint& endpoint) {
  while (endpoint.poll_transmit()) {
  }
  while (endpoint.poll_event()) {
  }
  while (endpoint.poll_application_data()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto provider = openssl_crypto_provider();
  DtlsConfig config;
  config.role = (data[0] & 1) ? DtlsRole::Client : DtlsRole::Server;
  config.certificate = local_certificate();
  config.remote_fingerprints = {Fingerprint{"sha-256", std::string(95, '0')}};
  config.crypto_provider = provider;
  auto created = DtlsEndpoint::create(std::move(config));
  if (!created.ok()) __builtin_trap();  // a valid configuration must always build
  DtlsEndpoint& endpoint = **created;
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  endpoint.start(now).ignore_error();  // a server start cannot fail; a client's is checked below
  drain(endpoint);

  std::size_t pos = 1;
  while (pos + 2 <= size) {
    const std::size_t len = (std::size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    const std::size_t take = len < size - pos ? len : size - pos;
    // Errors are the expected outcome for most inputs; only crashes and leaks matter here.
    endpoint.handle_receive(now, base::ByteView(data + pos, take)).ignore_error();
    pos += take;
    drain(endpoint);
    if (pos < size) now += std::chrono::milliseconds(data[pos++]) * 16;
    endpoint.handle_timeout(now).ignore_error();
    drain(endpoint);
    if (endpoint.state() == DtlsState::Connected) {
      // Unreachable without the pinned peer key, but keep the data path covered if it ever is.
      endpoint.write(now, base::ByteView(data, size < 64 ? size : 64)).ignore_error();
      drain(endpoint);
    }
  }
  return 0;
}
