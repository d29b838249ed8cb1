// The signaling service at /api/signal: authenticated devices, per-device stores of envelopes, and
// delivery over WebSocket links or HTTP polls.
//
// Every upgrade and POST carries "Authorization: Bearer <token>" and a device id within kDeviceIdRule
// (400 otherwise). A device id is bound to the first token that uses it; another token for that id is
// refused with 401, so a sender's from_device_id can be trusted by its peers. Each device has a store
// of undelivered envelopes with an expiry, presence, and at most one WebSocket link. Envelopes are kept
// as the text their sender wrote. A hello queues the device's stored envelopes after its cursor on
// the link; a repeated hello on the same link (a client resuming) first takes back the deliveries that
// still wait there, so that a client cannot make the service queue its backlog again and again.
//
// Memory is bounded: per recipient (count and bytes), per sender (by its token, and by its client's
// address, for the made-up devices of one client) and for all stores together (total_bytes); a send
// past any of them is refused with a reason, so that a flood from one client leaves room for
// everybody else's small messages. Each envelope counts with its text and a fixed cost for its record
// and its recipient's. A timer drops expired envelopes everywhere, and forgets devices that hold
// nothing, have no link and were not heard from for device_idle (their id may then be bound anew).
//
// Sequence numbers count up across all devices of one run, so a device that was forgotten and comes
// again never sees a number it was handed before. Numbering starts again at 1 when the service
// restarts, while its clients keep their cursors. A cursor (hello's resume_seq, poll's after_seq, an
// ack) above the largest seq this service has handed to the device therefore comes from an earlier
// run: it acknowledges nothing, and delivery starts from the oldest stored envelope. hello_ok and poll
// answers carry the device's latest_seq, which tells the client to reset its cursor, and "run", a text
// that names this run of the service: a client that sees it change starts its cursor over, so that a
// cursor from before a restart is never taken for one of this run's (older clients ignore it).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/share_ledger.hpp"

namespace protocol {
struct SignalingEnvelope;
}

namespace dev_server {

inline constexpr std::string_view kSignalPath = "/api/signal";

// The rule for device ids, which the clients write into the query of a URL as they are: refusals name
// it. (The application's ids are 16 lower-case hex digits; the console peer's are the text it is given.)
inline constexpr std::string_view kDeviceIdRule =
    "a device id is 1 to 64 characters of A-Z, a-z, 0-9, '-', '.', '_' and '~'";
// valid_device_id(): `id` keeps kDeviceIdRule.
bool valid_device_id(std::string_view id);

struct SignalServiceOptions {
  std::set<std::string> allowed_tokens;  // empty: any non-empty token may bind a device
  std::size_t store_capacity = 1024;     // undelivered envelopes per device
  std::size_t store_bytes = 16u << 20;   // and their JSON bytes per device
  std::size_t total_bytes = 128u << 20;  // the JSON bytes of every device's store together
  // What one sender may hold in all stores together: by its token, and by its client's address (for
  // the made-up devices of one client).
  std::size_t sender_bytes = 16u << 20;
  std::size_t address_bytes = 64u << 20;
  base::Duration envelope_ttl = std::chrono::seconds(120);
  // The timer that drops expired envelopes and forgets idle devices runs this often.
  base::Duration sweep_interval = std::chrono::seconds(5);
  // A device with nothing stored and no link is forgotten once nothing came from it for this long.
  base::Duration device_idle = std::chrono::minutes(10);
  // Devices known at once; a request for a new device id past it is refused with 503.
  std::size_t max_devices = 1u << 16;
  std::uint32_t poll_max = 64;           // envelopes per HTTP poll answer
  bool log = true;                       // one line per frame on standard error
  std::function<base::Instant()> now;    // empty: base::monotonic_now
  // A device counts as online while its WebSocket link is open or for this long after its last
  // register or heartbeat.
  base::Duration presence_window = std::chrono::seconds(60);
};

class SignalService {
 public:
  explicit SignalService(SignalServiceOptions options);
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  // install() adds the POST and WebSocket routes for /api/signal to the server, and the sweep timer.
  void install(HttpServer& server);

  HttpResponse handle_post(const HttpRequest& request);
  WsUpgrade handle_upgrade(const HttpRequest& request);

  // For the other services of the same process (account presence, chat inbox): online() as the
  // options say; device_for_token() is the device id a bearer token is bound to, if any, and counts
  // as activity of that device (one that only uses the chat inbox is not forgotten).
  bool online(const std::string& device_id) const;
  std::optional<std::string> device_for_token(std::string_view token);

  // sweep() drops expired envelopes and forgets idle devices (the timer calls it).
  void sweep();
  // run() names this run of the service (hello_ok's and the poll answer's "run").
  const std::string& run() const { return run_; }
  // For tests and the bench: the cost of every store together, and the devices known.
  std::size_t stored_bytes() const { return stored_bytes_; }
  std::size_t device_count() const { return devices_.size(); }

  struct Device;
  struct Link;
  struct StoredEnvelope;

 private:
  base::Instant now() const;
  // authenticate(): the device id the request may act for, or the refusal.
  std::variant<std::string, HttpResponse> authenticate(const HttpRequest& request);
  Device& device(const std::string& id);
  void expire(Device& device);
  void drop_front(Device& device);
  // seen(): the device is active now (it sent a request or holds a link).
  void seen(Device& device);

  // Who sent a frame: the authenticated device, its token and its client's address.
  struct Sender {
    std::string device_id;
    std::string token;
    std::string address;
  };
  // The operations shared by both channels; each returns the JSON answer.
  // op_send() takes the frame's text as well: the envelope is stored as it stands there.
  nlohmann::json op_send(const Sender& sender, const nlohmann::json& frame, std::string_view frame_text);
  // op_send()'s two ends: an envelope for the service itself (register, heartbeat), and one stored for
  // its recipient `to` as `text`, the sender wrote it (`type` names its body in the log).
  nlohmann::json to_service(const std::string& device_id, const protocol::SignalingEnvelope& envelope);
  nlohmann::json store_envelope(const Sender& sender, const std::string& to, const std::string& type,
                                std::string_view text);
  // store_refusal(): why an envelope of `cost` for `recipient` (null: not known yet) from `sender` may
  // not be stored, or "" when it may.
  std::string store_refusal(const Device* recipient, const Sender& sender, std::size_t cost) const;
  // op_poll(): a refusal, or the answer's text.
  std::variant<nlohmann::json, std::string> op_poll(const std::string& device_id, const nlohmann::json& frame);
  void op_ack(const std::string& device_id, std::uint64_t seq);
  void on_ws_text(const std::shared_ptr<Link>& link, std::string_view text);
  // our_cursor(): the cursor when this service handed out that much to the device, else 0.
  std::uint64_t our_cursor(const Device& device, std::uint64_t cursor) const;
  // deliver() queues one delivery on the device's link (its frame when given, else a new one);
  // deliver_stored() every stored one after `after_seq`, taking the frames of `queued` (by seq, as
  // withdrawn from the link) instead of new ones.
  void deliver(Device& device, const StoredEnvelope& stored, std::string frame = {});
  void deliver_stored(Device& device, std::uint64_t after_seq,
                      std::vector<std::pair<std::uint64_t, std::string>> queued = {});

  void log(const std::string& line) const;

  SignalServiceOptions options_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::string run_;               // random per start: names this run to the clients
  std::size_t stored_bytes_ = 0;  // the cost of every device's store
  ShareLedger by_token_;          // the cost of the stored envelopes, by their sender's token
  ShareLedger by_address_;        // and by their sender's client address
  std::uint64_t next_seq_ = 1;    // across all devices
  base::Instant last_sweep_{};
  std::uint64_t next_link_id_ = 1;
};

}  // namespace dev_server
