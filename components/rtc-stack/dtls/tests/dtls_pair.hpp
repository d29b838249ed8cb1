// Test fixture: two DTLS endpoints joined by two emulated links on a virtual clock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netsim/link.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"

namespace rtc::dtls::testing {

// One side: its endpoint and everything it produced.
struct Side {
  std::unique_ptr<DtlsEndpoint> endpoint;
  std::vector<DtlsEvent> events;
  std::vector<base::Bytes> received;  // application data
  std::vector<base::Error> errors;    // returned by handle_receive / handle_timeout
  std::uint64_t sent = 0;             // datagrams handed to the link
  std::size_t largest = 0;            // largest datagram sent

  bool connected() const;
  bool failed() const;
  std::string failure() const;  // message of the first Failed event, or ""
};

struct PairOptions {
  std::vector<std::uint16_t> client_profiles;
  std::vector<std::uint16_t> server_profiles;
  bool wrong_fingerprint_at_client = false;  // the client expects another server certificate
  bool wrong_fingerprint_at_server = false;
  netsim::LinkConfig link;
  std::size_t mtu = 1200;
  bool swap_certificates = false;  // the client presents the certificate the server normally has
  std::shared_ptr<const DtlsContext> server_context;  // the server's certificate prepared beforehand
};

class DtlsPair {
 public:
  explicit DtlsPair(PairOptions options = {});

  // start() starts both endpoints at the current virtual time.
  void start();
  // run() moves packets and time until both sides are settled (connected, closed or failed) and
  // nothing is in flight, or until `limit` of virtual time has passed.
  void run(base::Duration limit = std::chrono::seconds(600));
  // step() delivers everything due and fires due timers once; false when nothing is pending.
  bool step();

  // Drop filters: called with the index (0-based) of each datagram a side sends.
  std::function<bool(std::uint64_t)> drop_from_client;
  std::function<bool(std::uint64_t)> drop_from_server;

  Side client;
  Side server;
  base::Instant now;
  base::Instant started;
  Certificate client_cert;
  Certificate server_cert;

 private:
  void drain(Side& side, netsim::Link& link, const std::function<bool(std::uint64_t)>& drop);
  netsim::Link to_server_;
  netsim::Link to_client_;
};

// shared_certificate() is one generated certificate per call site kind, cached so tests stay quick.
const Certificate& test_certificate(int index);

}  // namespace rtc::dtls::testing
