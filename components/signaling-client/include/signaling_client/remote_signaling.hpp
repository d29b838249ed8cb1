// RemoteSignaling: the real signaling client.
//
// An actor thread "sig-<device id>" keeps a WebSocket link to <base_url>/api/signal open and, while
// that link is down, envelopes travel over single HTTP POST requests instead, which the actor (sends)
// and a poller thread "sigpoll-<device id>" (polls) make. What the session node may rely on is the
// `SignalingClient` contract (session_runtime/signaling_client.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "protocol/signaling_envelope.hpp"
#include "session_runtime/signaling_client.hpp"

namespace node {

// The path of the one service endpoint under the base URL.
inline constexpr std::string_view kSignalingPath = "/api/signal";
// The to_device_id of envelopes addressed to the service itself (register, heartbeat).
inline constexpr std::string_view kServiceDeviceId = "signaling";

struct RemoteSignalingConfig {
  std::string base_url;      // as given, with every trailing "/" removed
  std::string path;          // always "/api/signal"
  std::string device_id;     // names this device in every request
  std::string bearer_token;  // the bearer credential of every request
};

// The answer to one send: accepted (possibly as a duplicate) or failed with a text.
struct SendReply {
  bool accepted = false;
  bool duplicate = false;  // accepted only: the service already had this message_id
  std::string error;       // failed only

  static SendReply accept(bool duplicate) { return SendReply{true, duplicate, {}}; }
  static SendReply fail(std::string text) { return SendReply{false, false, std::move(text)}; }
  bool operator==(const SendReply&) const = default;
};

struct SignalingCounters {
  std::uint64_t sent = 0;          // sends whose success poll_sent() handed out
  std::uint64_t service_sent = 0;  // of those, envelopes addressed to "signaling"
  std::uint64_t received = 0;      // envelopes that arrived for this device and were accepted
};

// Intervals of the client. The defaults are the production values; tests scale them down.
struct SignalingTimings {
  base::Duration send_timeout = std::chrono::seconds(15);
  base::Duration poll_interval = std::chrono::milliseconds(150);     // HTTP polls at most this often
  base::Duration backoff_initial = std::chrono::milliseconds(250);   // first pause after a failure
  base::Duration backoff_max = std::chrono::seconds(8);
  base::Duration read_wait = std::chrono::milliseconds(50);          // one WebSocket read
  base::Duration ping_interval = std::chrono::seconds(20);           // idle link keep-alive
  base::Duration link_lost_pause = std::chrono::milliseconds(50);    // after a write drops the link
  base::Duration http_timeout = std::chrono::seconds(10);            // one whole HTTP exchange
  base::Duration ws_write_timeout = std::chrono::seconds(10);
  base::Duration connect_timeout = std::chrono::seconds(10);         // TCP, TLS and opening handshake
  // A link on which nothing at all has been heard for this long is taken as dead and dropped; after
  // half of it without a word the link is pinged. A path that silently drops every packet shows
  // nothing else: writes go on succeeding into the socket's buffer.
  base::Duration link_silence = std::chrono::seconds(10);
  // A link that the service ends sooner than this after it came up is followed by the back-off pause
  // before the next attempt (two clients with one device id would otherwise replace each other's link
  // without pause), and the back-off keeps doubling until a link lasts this long.
  base::Duration stable_link = std::chrono::seconds(1);
};

// How many sends may be waiting for poll_sent() to take their end; more are refused as a full queue.
inline constexpr std::size_t kMaxOpenSends = 1024;

struct RemoteSignalingOptions {
  // PEM file of the certificate authorities trusted for wss/https; empty: the system's trust store.
  // Certificates are always verified, and HTTP redirects are never followed.
  std::string ca_file;
  SignalingTimings timings;
  // The clock that paces HTTP polls and times sends out; empty: base::monotonic_now. The poller thread
  // looks at it every poll interval of real time and whenever poll_inbound() is called.
  std::function<base::Instant()> now;
  // The pause between connection attempts (runs on the actor thread); empty: a real sleep.
  std::function<void(base::Duration)> pause;
};

class RemoteSignaling final : public SignalingClient {
 public:
  // new_config() copies the three texts, removes every trailing "/" from base_url and sets path.
  // Nothing is checked: an unusable URL or token shows up as failed connections and requests.
  static RemoteSignalingConfig new_config(std::string base_url, std::string device_id,
                                          std::string bearer_token);

  // start() starts the actor thread "sig-<device id>" and the poller thread "sigpoll-<device id>" and
  // returns at once; the first connection attempt runs on the actor. A thread that cannot be started
  // throws base::InvariantBroken ("spawn signaling actor", "spawn signaling poller").
  static std::unique_ptr<RemoteSignaling> start(RemoteSignalingConfig config,
                                                RemoteSignalingOptions options = {});

  // Releasing the client stops both threads: an HTTP request under way is abandoned; the actor ends
  // within about 50 ms while the link is up, otherwise after its current connection attempt (at most
  // the connect timeout).
  ~RemoteSignaling() override;
  RemoteSignaling(const RemoteSignaling&) = delete;
  RemoteSignaling& operator=(const RemoteSignaling&) = delete;

  base::Result<SendTicket> send(protocol::SignalingEnvelope envelope) override;
  std::vector<SendResult> poll_sent() override;
  std::vector<InboundEnvelope> poll_inbound() override;
  std::optional<ServiceStatus> poll_service_status() override;
  std::uint64_t service_sends() const override;
  std::string describe() const override;

  // Diagnostics and tests.
  SignalingCounters counters() const;
  bool ws_up() const;
  std::uint64_t last_seq() const;
  const RemoteSignalingConfig& config() const;

  struct Impl;

 private:
  explicit RemoteSignaling(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace node
