// The signaling service at /api/signal: authenticated devices, per-device stores of envelopes, and
// delivery over WebSocket links or HTTP polls.
//
// Every upgrade and POST carries "Authorization: Bearer <token>" and a device id within kDeviceIdRule
// (400 otherwise). A device id is bound to the first token that uses it; another token for that id is
// refused with 401, so a sender's from_device_id can be trusted by its peers. The service keeps only a
// hash of each token. Each device has a store of undelivered envelopes with an expiry, presence, and at
// most one WebSocket link. Envelopes are kept as the text their sender wrote. A hello queues the
// device's stored envelopes after its cursor on the link; a repeated hello on the same link (a client
// resuming) first takes back the deliveries that still wait there, so that a client cannot make the
// service queue its backlog again and again.
//
// Memory is bounded: per recipient (count and bytes), per sender (by its token; the tokens that came
// into being lately from one client address count as one sender), per client address, and for all
// stores together (total_bytes). A send past a share or the total first makes the sender holding the
// most in that scope give way with its oldest envelope, as long as it holds more than the asker will
// (FairShare); a send for which nobody gives way is refused with a reason. So a client that holds
// nothing gets its small offer through however many identities a flood makes itself, and nobody loses
// an envelope to a sender that holds more than it. Each envelope counts with its text and a fixed cost
// for its record and its recipient's. A timer drops expired envelopes everywhere, and forgets devices
// that hold nothing, have no link and were not heard from for device_idle (their id may then be bound
// anew).
//
// The device table is bounded too (max_devices): the device records that one token made (its own
// devices and the recipients its sends made known) are at most devices_per_token, past which the
// token's own least active record that holds nothing makes room. In a full table a new device takes
// the place of another: of the token that made the most records when it made more than the asker will
// (one that holds nothing and has no link), else of a record without a link, one that holds nothing
// before one that holds envelopes (which go with it), the one idle the longest first, and one made by
// a new identity while those take more than a quarter of the table. So a new device gets a place at
// once whatever others hold, while a device with a link, or one that polls (more lately active than a
// flood can make each of tens of thousands of records), keeps its own, and a flood of new identities
// takes no place of the machines that were there before it. Only a table of records that all hold
// links refuses a device, with 503.
//
// Bindings are handed to a keeper (the account service's data file): a new one within a second of
// being made (a timer), the renewals with the sweep, so that a restart, even one after a kill, keeps
// every device id bound to its token for as long as the device would have been remembered.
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
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/fair_share.hpp"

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
  std::size_t total_bytes = 64u << 20;   // the JSON bytes of every device's store together
  // What one sender may hold in all stores together (the tokens that came into being lately from one
  // address count as one sender), and what the senders of one client address may hold.
  std::size_t sender_bytes = 16u << 20;
  std::size_t address_bytes = 32u << 20;
  // A token first seen less than this long ago is a new identity: its sends count with those of the
  // other new tokens from the same address.
  base::Duration new_identity_window = std::chrono::minutes(10);
  base::Duration envelope_ttl = std::chrono::seconds(120);
  // The timer that drops expired envelopes, forgets idle devices and hands bindings to their keeper
  // runs this often.
  base::Duration sweep_interval = std::chrono::seconds(5);
  // A device with nothing stored and no link is forgotten once nothing came from it for this long.
  base::Duration device_idle = std::chrono::minutes(10);
  // Devices known at once, and the device records one token may have made (its devices and the
  // recipients its sends made known).
  std::size_t max_devices = 1u << 16;
  std::size_t devices_per_token = 1024;
  std::uint32_t poll_max = 64;           // envelopes per HTTP poll answer
  bool log = true;                       // one line per frame on standard error
  std::function<base::Instant()> now;    // empty: base::monotonic_now
  // A device counts as online while its WebSocket link is open or for this long after its last
  // register or heartbeat.
  base::Duration presence_window = std::chrono::seconds(60);
};

// A device id bound to its token, as the data file keeps it.
struct DeviceBinding {
  std::string device_id;
  std::string token_hash;    // token_hash() of the token; the token itself is never kept
  base::Duration remaining;  // until the device would be forgotten, were nothing to come from it
};

// token_hash(): the hash by which the service knows a bearer token (64 hex digits).
std::string token_hash(std::string_view token);

// The device a bearer token is bound to, for the other services of the process.
struct BoundDevice {
  std::string device_id;
  bool new_identity = false;  // its token came into being lately (new_identity_window)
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
  // options say; device_for_token() is the device a bearer token is bound to, if any, and counts as
  // activity of that device (one that only uses the chat inbox is not forgotten).
  bool online(const std::string& device_id) const;
  std::optional<BoundDevice> device_for_token(std::string_view token);

  // Bindings kept across restarts. Before the server starts: restore_bindings() binds the devices
  // as the data file kept them (the table's bound holds), and keep_bindings_with() names the keeper,
  // which is handed every binding that is new or lives longer now (`kept`) and every device id
  // forgotten (`forgotten`), and says whether it kept them (what it did not keep is handed again
  // next time). flush_bindings() hands over all of that at once (the sweep, and the server thread or
  // a stopped server), hand_over_new_bindings() the new bindings and the ids forgotten (a timer every
  // kNewBindingsEvery, so that a binding is kept within a second of being made).
  using BindingKeeper =
      std::function<base::Status(const std::vector<DeviceBinding>& kept, const std::vector<std::string>& forgotten)>;
  static constexpr base::Duration kNewBindingsEvery = std::chrono::milliseconds(200);
  void restore_bindings(std::vector<DeviceBinding> bindings);
  void keep_bindings_with(BindingKeeper keeper);
  void flush_bindings();
  void hand_over_new_bindings();

  // sweep() drops expired envelopes and forgets idle devices (the timer calls it).
  void sweep();
  // run() names this run of the service (hello_ok's and the poll answer's "run").
  const std::string& run() const { return run_; }
  // For tests and the bench: the cost of every store together, and the devices known.
  std::size_t stored_bytes() const { return shares_.total(); }
  std::size_t device_count() const { return devices_.size(); }

  struct Device;
  struct Link;
  struct StoredEnvelope;
  class EnvelopeStore;

 private:
  // What a token has made, and since when it is known.
  struct Token {
    base::Instant first_seen;
    std::set<std::string_view> made;  // the device records it made (their keys in devices_)
  };
  // Who sent a frame: the authenticated device, its token's hash and its client's address.
  struct Sender {
    std::string device_id;
    std::string token;  // token_hash()
    std::string address;
  };

  base::Instant now() const;
  // authenticate(): the device id the request may act for, or the refusal.
  std::variant<std::string, HttpResponse> authenticate(const HttpRequest& request);
  using Devices = std::map<std::string, std::unique_ptr<Device>, std::less<>>;
  // A record without a link, as the order of giving way in a full table sees it: whether it holds
  // envelopes, when it was last active, its id (a view of its key in devices_).
  using IdleKey = std::tuple<bool, base::Instant, std::string_view>;
  // known_device(): the device record `id`, made for `creator` (a token hash) when it is new, or null
  // when the table has no room for it (see make_room()). new_record() makes one.
  Device* known_device(const std::string& id, const std::string& creator, const std::string& keep);
  Device& new_record(const std::string& id, const std::string& creator, base::Instant last_active);
  // device(): a record that is known to be there.
  Device& device(std::string_view id);
  // make_room(): whether a new record may be made for `creator`, after forgetting one that gives way
  // (never `keep`). first_to_go(): the first record of `order` that may (none: end).
  bool make_room(const std::string& creator, const std::string& keep);
  Devices::iterator first_to_go(const std::set<IdleKey>& order, const std::string& keep);
  // age_tokens(): the tokens that are no new identities any more leave young_tokens_, and their
  // records new_idle_.
  void age_tokens();
  // forget(): drops a device record that holds nothing and has no link; the record after it.
  // give_way(): drops a record without a link, with what it holds.
  Devices::iterator forget(Devices::iterator it);
  void give_way(Devices::iterator it);
  bool forgettable(const Device& device) const;
  // new_identity(): the token (a hash) came into being lately (new_identity_window).
  bool new_identity(std::string_view token) const;
  // reindex() puts a record in its place among those without a link (after a change of its activity,
  // store, link or creator); unindex() takes it out.
  void reindex(Device& device);
  void unindex(Device& device);
  // set_creator() counts the record as made by `creator` (a token hash), unmade() as made by none.
  void set_creator(Device& device, const std::string& creator);
  void unmade(Device& device);
  // bind() binds a record to its first authenticated token (a hash).
  void bind(Device& device, const std::string& token);
  // hand_over(): the keeper gets the bindings that are new or live longer (only those never handed
  // over, with `new_only`) and the ids forgotten.
  void hand_over(bool new_only);
  void expire(Device& device);
  void drop_front(Device& device);
  // push_out(): drops a stored envelope to make room for another sender's.
  void push_out(std::uint64_t seq);
  // seen(): the device is active now (it sent a request or holds a link).
  void seen(Device& device);
  ShareKey share_key(const Sender& sender) const;

  // The operations shared by both channels; each returns the JSON answer.
  // op_send() takes the frame's text as well: the envelope is stored as it stands there.
  nlohmann::json op_send(const Sender& sender, const nlohmann::json& frame, std::string_view frame_text);
  // op_send()'s two ends: an envelope for the service itself (register, heartbeat), and one stored for
  // its recipient `to` as `text`, the sender wrote it (`type` names its body in the log).
  nlohmann::json to_service(const std::string& device_id, const protocol::SignalingEnvelope& envelope);
  nlohmann::json store_envelope(const Sender& sender, const std::string& to, const std::string& type,
                                std::string_view text);
  // store_refusal(): why an envelope of `cost` for `recipient` (null: not known yet) from `sender` may
  // not be stored as things stand, or "" when it may; `full` names the scope that has no room.
  std::string store_refusal(const Device* recipient, const Sender& sender, std::size_t cost,
                            std::optional<FairShare::Scope>& full) const;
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
  Devices devices_;
  std::map<std::string, Token, std::less<>> tokens_;  // by token hash: those that made a device record
  // The same by the records they made, and (below) the new identities by when they were first seen;
  // their keys are views of those in tokens_, as the ids in unkept_ are of those in devices_.
  std::set<std::pair<std::size_t, std::string_view>> tokens_by_made_;
  // The records without a link in the order they give way in a full table: all, and those made by new
  // identities.
  std::set<IdleKey> idle_;
  std::set<IdleKey> new_idle_;
  std::set<std::pair<base::Instant, std::string_view>> young_tokens_;
  std::map<std::uint64_t, Device*> stored_at_;   // the recipient of each stored envelope, by seq
  std::string run_;               // random per start: names this run to the clients
  FairShare shares_;              // the cost of every stored envelope, by its sender
  std::uint64_t next_seq_ = 1;    // across all devices
  base::Instant last_sweep_{};
  base::Instant last_full_sweep_{};  // the last sweep for a full table
  std::uint64_t next_link_id_ = 1;
  BindingKeeper keeper_;
  std::vector<std::string> forgotten_;  // bound device ids forgotten since the last hand-over
  std::set<std::string_view> unkept_;    // device ids bound since the last hand-over
};

}  // namespace dev_server
