#include "dev_server/signal_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/json_depth.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "json_text.hpp"
#include "sha256_hex.hpp"
#include "jsonio/value.hpp"
#include "protocol/signaling_envelope_json.hpp"

namespace dev_server {

using nlohmann::json;

struct SignalService::StoredEnvelope {
  std::uint64_t seq = 0;
  std::string text;  // the envelope's JSON object as the sender wrote it
  base::Instant expires;
  std::size_t cost = 0;  // what it counts against the budgets (in shares_, under its seq)
};

struct SignalService::Link {
  std::uint64_t id = 0;
  Sender sender;  // the device and what it authenticated with
  std::shared_ptr<WsConnection> conn;
  bool hello_done = false;
};

// The envelopes stored for a device, ascending seq. Most records hold none, and an empty deque costs
// its first block: the deque is there only while it holds any.
class SignalService::EnvelopeStore {
 public:
  using List = std::deque<StoredEnvelope>;
  bool empty() const { return !list_; }
  std::size_t size() const { return list_ ? list_->size() : 0; }
  const StoredEnvelope& front() const { return list_->front(); }
  StoredEnvelope& emplace_back() {
    if (!list_) list_ = std::make_unique<List>();
    return list_->emplace_back();
  }
  void pop_front() { erase(list_->begin()); }
  // erase_seq() drops the envelope of `seq`; its cost, or none when there was none.
  std::optional<std::size_t> erase_seq(std::uint64_t seq) {
    if (!list_) return std::nullopt;
    auto it = std::lower_bound(list_->begin(), list_->end(), seq,
                               [](const StoredEnvelope& stored, std::uint64_t s) { return stored.seq < s; });
    if (it == list_->end() || it->seq != seq) return std::nullopt;
    const std::size_t cost = it->cost;
    erase(it);
    return cost;
  }
  List::const_iterator begin() const { return list_ ? list_->cbegin() : kNone.cbegin(); }
  List::const_iterator end() const { return list_ ? list_->cend() : kNone.cend(); }

 private:
  void erase(List::iterator it) {
    list_->erase(it);
    if (list_->empty()) list_.reset();
  }
  static inline const List kNone{};
  std::unique_ptr<List> list_;
};

struct SignalService::Device {
  const std::string* id = nullptr;       // its key in devices_
  const std::string* creator = nullptr;  // the hash of the token that made the record (its key in tokens_)
  bool bound = false;  // the creator is the token bound by the first authenticated request
  std::uint64_t latest_seq = 0;      // the seq of the newest envelope stored for the device
  EnvelopeStore store;
  std::size_t store_bytes = 0;       // sum of the stored envelopes' costs
  std::uint64_t acked = 0;
  // The largest seq handed to the device (queued on its link or put in a poll answer) since the
  // service started. A cursor above it cannot be one of ours: it comes from before a restart.
  std::uint64_t handed_out = 0;
  std::optional<base::Instant> last_seen;  // presence: the last register or heartbeat
  base::Instant last_active;               // the last request, frame or link from the device, or its creation
  std::shared_ptr<Link> link;
  // Until when the binding's keeper was last told to keep it; none: not handed over yet.
  std::optional<base::Instant> kept_until;
  // Its place among the records without a link (idle_, and new_idle_ when `in_new`), while it has one.
  std::optional<IdleKey> idle_key;
  bool in_new = false;
};

namespace {

HttpResponse json_response(int status, const json& body) { return HttpResponse{status, jsonio::compact_text(body), "application/json", {}}; }

HttpResponse text_response(int status, std::string text) { return HttpResponse{status, std::move(text), "text/plain", {}}; }

json refusal(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// A binding is handed to its keeper this much longer than the device is due to be remembered, so that
// an active device's binding is written about once a minute.
constexpr base::Duration kBindingSlack = std::chrono::seconds(60);

// What a stored envelope counts besides its text: its record, and the record of a recipient that it
// may have made known (a flood of small envelopes to made-up recipients costs mostly these).
constexpr std::size_t kEnvelopeCost = 1024;

// What a poll answer adds to its envelopes' texts: its own members, and those around each envelope.
constexpr std::size_t kPollAnswerFrame = 128;
constexpr std::size_t kPollElementFrame = 48;

// A poll answer carries each envelope three levels down ({"envelopes": [{"envelope": ...}]}), so an
// envelope may nest at most this deep for every answer that carries it to stay within the readers'
// bound.
constexpr std::size_t kMaxEnvelopeDepth = base::kMaxJsonDepth - 3;

// nesting_depth() counts the levels of arrays and objects in `value` (a scalar is 0), stopping once it
// passes `limit`; the value was read within the readers' bound, so the recursion is bounded too.
std::size_t nesting_depth(const json& value, std::size_t limit) {
  if (!value.is_structured() || limit == 0) return value.is_structured() ? 1 : 0;
  std::size_t deepest = 0;
  for (const auto& child : value) {
    deepest = std::max(deepest, nesting_depth(child, limit - 1));
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

std::optional<std::uint64_t> read_u64(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || it->is_null()) return std::uint64_t{0};
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::string text_member(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string deliver_frame(const SignalService::StoredEnvelope& stored) {
  return "{\"op\":\"deliver\",\"seq\":" + std::to_string(stored.seq) + ",\"envelope\":" + stored.text + "}";
}

// poll_answer() is {"envelopes":[{"seq":..,"envelope":..},...],"latest_seq":..,"run":..} with the
// envelopes' texts.
std::string poll_answer(const std::vector<const SignalService::StoredEnvelope*>& list, std::uint64_t latest_seq,
                        const std::string& run) {
  std::string out = "{\"envelopes\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"seq\":" + std::to_string(list[i]->seq) + ",\"envelope\":" + list[i]->text + "}";
  }
  return out + "],\"latest_seq\":" + std::to_string(latest_seq) + ",\"run\":\"" + run + "\"}";
}

}  // namespace

bool valid_device_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

std::string bearer_token(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

std::string token_hash(std::string_view token) { return sha256_hex("orvello device token:", token); }

SignalService::SignalService(SignalServiceOptions options)
    : options_(std::move(options)), run_(base::to_hex(base::random_bytes(8))) {}

SignalService::~SignalService() = default;

base::Instant SignalService::now() const { return options_.now ? options_.now() : base::monotonic_now(); }

void SignalService::log(const std::string& line) const {
  if (options_.log) base::diag("[dev-server] ", line);
}

bool SignalService::online(const std::string& device_id) const {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  const Device& d = *it->second;
  if (d.link && d.link->conn && d.link->conn->open()) return true;
  return d.last_seen && now() - *d.last_seen < options_.presence_window;
}

std::optional<BoundDevice> SignalService::device_for_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string hash = token_hash(token);
  auto made = tokens_.find(hash);
  if (made == tokens_.end()) return std::nullopt;
  for (const std::string_view id : made->second.made) {
    Device& d = device(id);
    if (!d.bound) continue;
    seen(d);
    return BoundDevice{std::string(id), now() - made->second.first_seen < options_.new_identity_window};
  }
  return std::nullopt;
}

SignalService::Device& SignalService::device(std::string_view id) { return *devices_.find(id)->second; }

bool SignalService::forgettable(const Device& d) const { return d.store.empty() && !(d.link && d.link->conn->open()); }

bool SignalService::new_identity(std::string_view token) const {
  auto made = tokens_.find(token);
  return made != tokens_.end() && now() - made->second.first_seen < options_.new_identity_window;
}

void SignalService::unindex(Device& d) {
  if (!d.idle_key) return;
  idle_.erase(*d.idle_key);
  if (d.in_new) new_idle_.erase(*d.idle_key);
  d.idle_key.reset();
  d.in_new = false;
}

void SignalService::reindex(Device& d) {
  unindex(d);
  if (d.link) return;
  const IdleKey key{!d.store.empty(), d.last_active, *d.id};
  idle_.insert(key);
  if (new_identity(*d.creator)) {
    new_idle_.insert(key);
    d.in_new = true;
  }
  d.idle_key = key;
}

void SignalService::set_creator(Device& d, const std::string& creator) {
  if (d.creator != nullptr && *d.creator == creator) return;
  unmade(d);
  auto [made, first] = tokens_.try_emplace(creator);
  const std::string_view key = made->first;
  d.creator = &made->first;
  if (first) {
    made->second.first_seen = now();
    young_tokens_.emplace(made->second.first_seen, key);
  }
  tokens_by_made_.erase({made->second.made.size(), key});
  made->second.made.insert(*d.id);
  tokens_by_made_.emplace(made->second.made.size(), key);
  reindex(d);  // a record of another token may count as a new identity's, or no longer
}

void SignalService::bind(Device& d, const std::string& token) {
  set_creator(d, token);
  d.bound = true;
  unkept_.insert(*d.id);
}

void SignalService::unmade(Device& d) {
  if (d.creator == nullptr) return;
  auto made = tokens_.find(*d.creator);
  d.creator = nullptr;
  const std::string_view key = made->first;
  tokens_by_made_.erase({made->second.made.size(), key});
  made->second.made.erase(*d.id);
  if (made->second.made.empty()) {
    young_tokens_.erase({made->second.first_seen, key});
    tokens_.erase(made);
  } else {
    tokens_by_made_.emplace(made->second.made.size(), key);
  }
}

SignalService::Device* SignalService::known_device(const std::string& id, const std::string& creator,
                                                   const std::string& keep) {
  if (auto it = devices_.find(id); it != devices_.end()) return it->second.get();
  if (!make_room(creator, keep)) return nullptr;
  return &new_record(id, creator, now());
}

SignalService::Device& SignalService::new_record(const std::string& id, const std::string& creator,
                                                 base::Instant last_active) {
  auto [it, added] = devices_.try_emplace(id);
  it->second = std::make_unique<Device>();
  Device& d = *it->second;
  d.id = &it->first;
  d.last_active = last_active;
  set_creator(d, creator);
  return d;
}

SignalService::Devices::iterator SignalService::forget(Devices::iterator it) {
  Device& d = *it->second;
  unindex(d);
  unmade(d);
  unkept_.erase(it->first);
  if (d.kept_until && keeper_) forgotten_.push_back(it->first);
  return devices_.erase(it);
}

void SignalService::give_way(Devices::iterator it) {
  Device& d = *it->second;
  if (!d.store.empty()) {
    log("device " + it->first + " gives way with its " + std::to_string(d.store.size()) + " stored envelopes");
    while (!d.store.empty()) drop_front(d);
  }
  forget(it);
}

SignalService::Devices::iterator SignalService::first_to_go(const std::set<IdleKey>& order, const std::string& keep) {
  for (const IdleKey& key : order) {
    if (std::get<2>(key) != keep) return devices_.find(std::get<2>(key));
  }
  return devices_.end();
}

void SignalService::age_tokens() {
  const base::Instant t = now();
  while (!young_tokens_.empty() && t - young_tokens_.begin()->first >= options_.new_identity_window) {
    // Its records stay where they are among all, and are no new identity's any more.
    for (const std::string_view id : tokens_.find(young_tokens_.begin()->second)->second.made) {
      Device& d = device(id);
      if (!d.in_new) continue;
      new_idle_.erase(*d.idle_key);
      d.in_new = false;
    }
    young_tokens_.erase(young_tokens_.begin());
  }
}

bool SignalService::make_room(const std::string& creator, const std::string& keep) {
  const base::Instant t = now();
  // The records of `token` that may go, and the one among them active the longest ago.
  const auto least_active = [&](std::string_view token) {
    auto found = devices_.end();
    auto made = tokens_.find(token);
    if (made == tokens_.end()) return found;
    for (const std::string_view id : made->second.made) {
      auto it = devices_.find(id);
      if (id == keep || !forgettable(*it->second)) continue;
      if (found == devices_.end() || it->second->last_active < found->second->last_active) found = it;
    }
    return found;
  };
  auto mine = tokens_.find(creator);
  const std::size_t made = mine == tokens_.end() ? 0 : mine->second.made.size();
  if (made >= options_.devices_per_token) {
    // A token that makes up ids only cycles its own records.
    auto own = least_active(creator);
    if (own == devices_.end()) return false;
    forget(own);
    return true;
  }
  if (devices_.size() < options_.max_devices) return true;
  // The timer may not have come round yet; a flood of new ids sweeps at most once a second.
  if (t - last_full_sweep_ >= std::chrono::seconds(1)) {
    last_full_sweep_ = t;
    sweep();
    if (devices_.size() < options_.max_devices) return true;
  }
  // The token that made the most records gives way when it made more than the asker will have.
  if (!tokens_by_made_.empty()) {
    const auto& [most, heaviest] = *tokens_by_made_.rbegin();
    if (heaviest != creator && most > made + 1) {
      if (auto theirs = least_active(heaviest); theirs != devices_.end()) {
        forget(theirs);
        return true;
      }
    }
  }
  // Else a record without a link, the one the fewest would miss: one that holds nothing before one
  // that holds envelopes, the one idle the longest first; and while the records of new identities take
  // more than a quarter of the table, one of theirs (made-up ids are new, the machines that were there
  // before a flood are not, and the few devices new among many old ones are the ones that just came).
  // A device that polls is active more lately than a flood can make each of its records, and one with
  // a link never goes.
  age_tokens();
  const std::set<IdleKey>& order = new_idle_.size() > options_.max_devices / 4 ? new_idle_ : idle_;
  if (auto victim = first_to_go(order, keep); victim != devices_.end()) {
    give_way(victim);
    return true;
  }
  return false;
}

void SignalService::seen(Device& d) {
  d.last_active = now();
  reindex(d);
}

ShareKey SignalService::share_key(const Sender& sender) const {
  auto made = tokens_.find(sender.token);
  const bool fresh = made == tokens_.end() || now() - made->second.first_seen < options_.new_identity_window;
  return ShareKey{sender.address, fresh ? std::string(kNewIdentities) : std::string(), sender.token};
}

void SignalService::drop_front(Device& d) {
  const StoredEnvelope& front = d.store.front();
  d.store_bytes -= front.cost;
  shares_.remove(front.seq);
  stored_at_.erase(front.seq);
  d.store.pop_front();
  if (d.store.empty()) reindex(d);
}

void SignalService::push_out(std::uint64_t seq) {
  auto at = stored_at_.find(seq);
  if (at == stored_at_.end()) return;
  Device& d = *at->second;
  if (const auto cost = d.store.erase_seq(seq)) {
    d.store_bytes -= *cost;
    if (d.store.empty()) reindex(d);
  }
  shares_.remove(seq);
  stored_at_.erase(at);
  log("pushed out seq=" + std::to_string(seq) + " for a sender that holds less");
}

void SignalService::expire(Device& d) {
  // Stored in the order of their expiry: every envelope gets the same time to live.
  const base::Instant t = now();
  while (!d.store.empty() && d.store.front().expires <= t) drop_front(d);
}

void SignalService::sweep() {
  const base::Instant t = now();
  last_sweep_ = t;
  std::size_t forgotten = 0;
  for (auto it = devices_.begin(); it != devices_.end();) {
    Device& d = *it->second;
    expire(d);
    // A link whose connection has gone without its close reaching the service holds nothing back.
    if (d.link && !d.link->conn->open()) {
      d.link.reset();
      reindex(d);
    }
    if (forgettable(d) && t - d.last_active >= options_.device_idle) {
      it = forget(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  if (forgotten > 0) log("forgot " + std::to_string(forgotten) + " idle devices");
  flush_bindings();
}

void SignalService::restore_bindings(std::vector<DeviceBinding> bindings) {
  const base::Instant t = now();
  for (DeviceBinding& binding : bindings) {
    if (devices_.size() >= options_.max_devices) break;
    if (!valid_device_id(binding.device_id) || devices_.contains(binding.device_id)) continue;
    // A token that was there before the restart is no new identity.
    tokens_.try_emplace(binding.token_hash).first->second.first_seen = t - options_.new_identity_window;
    // Remembered for as long as the file said; what is left of it counts from the last activity.
    Device& d = new_record(binding.device_id, binding.token_hash, std::min(t, t - options_.device_idle + binding.remaining));
    d.kept_until = t + binding.remaining;
    d.bound = true;
  }
}

void SignalService::keep_bindings_with(BindingKeeper keeper) { keeper_ = std::move(keeper); }

void SignalService::flush_bindings() { hand_over(false); }

void SignalService::hand_over_new_bindings() { hand_over(true); }

void SignalService::hand_over(bool new_only) {
  if (!keeper_) {
    unkept_.clear();
    return;
  }
  const base::Instant t = now();
  std::vector<DeviceBinding> kept;
  std::vector<std::optional<base::Instant>> before;  // each one's kept_until before, should the keeper fail
  const auto keep = [&](std::string_view id, Device& d) {
    // A device is remembered for device_idle after its last activity, and for as long as it has a link
    // or holds something.
    const base::Instant until = forgettable(d) ? d.last_active + options_.device_idle : t + options_.device_idle;
    if (d.kept_until && until <= *d.kept_until) return;
    before.push_back(d.kept_until);
    // Kept a little longer than due, so that an active device is handed over about once a minute.
    d.kept_until = until + kBindingSlack;
    kept.push_back(DeviceBinding{std::string(id), *d.creator, *d.kept_until - t});
  };
  if (new_only) {
    for (const std::string_view id : unkept_) keep(id, device(id));
  } else {
    for (auto& [id, d] : devices_) {
      if (d->bound) keep(id, *d);
    }
  }
  unkept_.clear();
  if (kept.empty() && forgotten_.empty()) return;
  if (const base::Status done = keeper_(kept, forgotten_); !done.ok()) {
    // Handed again at the next turn: a binding that is not kept would free its id at a restart.
    base::diag("[dev-server] ", "device bindings not kept (tried again): " + done.error().message);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (auto it = devices_.find(kept[i].device_id); it != devices_.end()) {
        it->second->kept_until = before[i];
        unkept_.insert(it->first);
      }
    }
    return;
  }
  log("device bindings kept: " + std::to_string(kept.size()) + ", forgotten: " + std::to_string(forgotten_.size()));
  forgotten_.clear();
}

std::variant<std::string, HttpResponse> SignalService::authenticate(const HttpRequest& request) {
  auto id = request.query.find("device_id");
  if (id == request.query.end() || id->second.empty()) return text_response(400, "missing device_id");
  if (!valid_device_id(id->second)) return text_response(400, "invalid device_id: " + std::string(kDeviceIdRule));
  // Nobody may act as the service itself: peers must be able to trust envelopes from "signaling".
  if (id->second == protocol::kSignalingServiceId) return text_response(400, "reserved device_id");
  const std::string token = bearer_token(request.authorization);
  if (token.empty()) return text_response(401, "missing bearer token");
  if (!options_.allowed_tokens.empty() && !options_.allowed_tokens.contains(token)) {
    return text_response(401, "token not allowed");
  }
  const std::string hash = token_hash(token);
  if (auto known = devices_.find(id->second); known != devices_.end() && known->second->bound &&
                                              *known->second->creator != hash) {
    return text_response(401, "device id is bound to another token");
  }
  Device* d = known_device(id->second, hash, std::string());
  if (d == nullptr) return text_response(503, "too many devices, try again later");
  if (!d->bound) bind(*d, hash);
  seen(*d);
  return id->second;
}

json SignalService::op_send(const Sender& sender, const json& frame, std::string_view frame_text) {
  const std::string& device_id = sender.device_id;
  auto member = frame.find("envelope");
  if (member == frame.end() || !member->is_object()) return refusal("missing envelope");
  if (nesting_depth(*member, kMaxEnvelopeDepth) > kMaxEnvelopeDepth) {
    log("send refused from=" + device_id + ": envelope nested deeper than " + std::to_string(kMaxEnvelopeDepth));
    return refusal("envelope nested deeper than " + std::to_string(kMaxEnvelopeDepth) + " levels");
  }
  auto envelope = protocol::deserialize_signaling_envelope(*member);
  if (!envelope.ok()) return refusal("invalid envelope: " + envelope.error().message);
  const protocol::SignalingEnvelope& e = *envelope;
  const std::string type = protocol::to_string(e.body.kind());
  if (e.protocol_version != protocol::SIGNALING_PROTOCOL_VERSION) {
    log("send refused from=" + device_id + " type=" + type + ": protocol_version " + std::to_string(e.protocol_version));
    return refusal("unsupported protocol_version " + std::to_string(e.protocol_version));
  }
  if (e.from_device_id != device_id) {
    log("send refused from=" + device_id + " type=" + type + ": from_device_id mismatch");
    return refusal("from_device_id does not match the authenticated device");
  }
  if (e.to_device_id == protocol::kSignalingServiceId) return to_service(device_id, e);
  if (!valid_device_id(e.to_device_id)) {
    log("send refused from=" + device_id + " type=" + type + ": to_device_id outside the rule");
    return refusal("invalid to_device_id: " + std::string(kDeviceIdRule));
  }
  // The frame parsed as an object, so its envelope member is there as text.
  const std::string_view text = member_text(frame_text, "envelope").value_or(std::string_view{});
  return store_envelope(sender, e.to_device_id, type, text);
}

json SignalService::to_service(const std::string& device_id, const protocol::SignalingEnvelope& e) {
  const std::string type = protocol::to_string(e.body.kind());
  Device& self = device(device_id);
  if (!e.body.get_if<protocol::SignalingBody::Register>() && !e.body.get_if<protocol::SignalingBody::Heartbeat>()) {
    log("send refused from=" + device_id + " type=" + type + ": not for the service");
    return refusal("the service takes only register and heartbeat");
  }
  self.last_seen = now();
  log(type + " from=" + device_id);
  return json{{"ok", true}, {"duplicate", false}};
}

json SignalService::store_envelope(const Sender& sender, const std::string& to, const std::string& type,
                                   std::string_view text) {
  const std::size_t cost = text.size() + kEnvelopeCost;
  const auto recipient_now = [&]() -> Device* {
    auto known = devices_.find(to);
    if (known == devices_.end()) return nullptr;
    expire(*known->second);
    return known->second.get();
  };
  const ShareKey key = share_key(sender);
  Device* recipient = recipient_now();
  bool swept = false;
  std::string refused;
  for (;;) {
    std::optional<FairShare::Scope> full;
    refused = store_refusal(recipient, sender, cost, full);
    if (refused.empty() || refused == "recipient queue full") break;
    // The timer may not have come round yet; a flood of refused sends sweeps at most once a second.
    if (!swept && now() - last_sweep_ >= std::chrono::seconds(1)) {
      sweep();
      swept = true;
      recipient = recipient_now();
      continue;
    }
    // A full share or store: the sender holding the most there gives way, when it holds more than
    // this sender will.
    const std::optional<std::uint64_t> giver = full ? shares_.giver(key, cost, *full) : std::nullopt;
    if (!giver) break;
    push_out(*giver);
  }
  if (refused.empty() && recipient == nullptr) {
    recipient = known_device(to, sender.token, sender.device_id);
    if (recipient == nullptr) refused = "too many devices, try again later";
  }
  if (!refused.empty()) {
    log("send refused from=" + sender.device_id + " to=" + to + " type=" + type + ": " + refused);
    return refusal(refused);
  }
  StoredEnvelope& stored = recipient->store.emplace_back();
  stored.seq = next_seq_++;
  recipient->latest_seq = stored.seq;
  stored.text = std::string(text);
  stored.cost = cost;
  shares_.add(stored.seq, key, cost);
  stored_at_[stored.seq] = recipient;
  recipient->store_bytes += cost;
  stored.expires = now() + options_.envelope_ttl;
  if (recipient->store.size() == 1) reindex(*recipient);
  log("send from=" + sender.device_id + " to=" + to + " type=" + type + " seq=" + std::to_string(stored.seq));
  if (recipient->link && recipient->link->hello_done) deliver(*recipient, stored);
  return json{{"ok", true}, {"duplicate", false}};
}

std::string SignalService::store_refusal(const Device* recipient, const Sender& sender, std::size_t cost,
                                         std::optional<FairShare::Scope>& full) const {
  const auto fits = [cost](std::size_t limit, std::size_t held) { return cost <= limit - std::min(limit, held); };
  if (recipient && (recipient->store.size() >= options_.store_capacity || !fits(options_.store_bytes, recipient->store_bytes))) {
    return "recipient queue full";
  }
  if (!recipient && !fits(options_.store_bytes, 0)) return "recipient queue full";
  const ShareKey key = share_key(sender);
  constexpr const char* kSenderFull = "this sender's share of the service store is full, try again later";
  if (!fits(options_.sender_bytes, shares_.held_by(key.holder))) return kSenderFull;
  // The new identities of one address hold one sender's share together.
  if (!fits(options_.sender_bytes, shares_.held_in(FairShare::Scope::Group, key))) {
    full = FairShare::Scope::Group;
    return kSenderFull;
  }
  if (!fits(options_.address_bytes, shares_.held_in(FairShare::Scope::Address, key))) {
    full = FairShare::Scope::Address;
    return "this client's share of the service store is full, try again later";
  }
  if (!fits(options_.total_bytes, shares_.total())) {
    full = FairShare::Scope::All;
    return "service store full, try again later";
  }
  return {};
}

std::variant<json, std::string> SignalService::op_poll(const std::string& device_id, const json& frame) {
  if (text_member(frame, "device_id") != device_id) return refusal("device_id does not match the request");
  const auto after = read_u64(frame, "after_seq");
  const auto max = read_u64(frame, "max");
  if (!after || !max) return refusal("after_seq and max must be unsigned integers");
  Device& d = device(device_id);
  const std::uint64_t cursor = our_cursor(d, *after);
  op_ack(device_id, cursor);  // the poller holds everything up to its cursor
  const std::uint64_t limit = std::min<std::uint64_t>(*max == 0 ? options_.poll_max : *max, options_.poll_max);
  std::vector<const StoredEnvelope*> list;
  // An answer never passes the bound that the clients read poll answers within.
  std::size_t answer_bytes = kPollAnswerFrame;
  for (const StoredEnvelope& stored : d.store) {
    if (list.size() >= limit) break;
    if (stored.seq <= cursor) continue;
    answer_bytes += stored.text.size() + kPollElementFrame;
    if (answer_bytes > protocol::kMaxPollAnswerBytes) break;
    list.push_back(&stored);
    d.handed_out = std::max(d.handed_out, stored.seq);
  }
  log("poll device=" + device_id + " after_seq=" + std::to_string(*after) + " count=" + std::to_string(list.size()));
  return poll_answer(list, d.latest_seq, run_);
}

std::uint64_t SignalService::our_cursor(const Device& d, std::uint64_t cursor) const {
  return cursor <= d.handed_out ? cursor : 0;
}

void SignalService::op_ack(const std::string& device_id, std::uint64_t seq) {
  Device& d = device(device_id);
  seq = our_cursor(d, seq);  // acknowledging what was never handed out would drop it unseen
  expire(d);
  while (!d.store.empty() && d.store.front().seq <= seq) drop_front(d);
  d.acked = std::max(d.acked, seq);
}

void SignalService::deliver(Device& d, const StoredEnvelope& stored, std::string frame) {
  d.link->conn->send_tagged(frame.empty() ? deliver_frame(stored) : std::move(frame), stored.seq);
  d.handed_out = std::max(d.handed_out, stored.seq);
}

void SignalService::deliver_stored(Device& d, std::uint64_t after_seq,
                                   std::vector<std::pair<std::uint64_t, std::string>> queued) {
  // Both in ascending seq: a delivery that still waited on the link goes out again as it was.
  auto waiting = queued.begin();
  for (const StoredEnvelope& stored : d.store) {
    if (stored.seq <= after_seq) continue;
    while (waiting != queued.end() && waiting->first < stored.seq) ++waiting;
    deliver(d, stored, waiting != queued.end() && waiting->first == stored.seq ? std::move(waiting->second) : std::string());
  }
}

HttpResponse SignalService::handle_post(const HttpRequest& request) {
  auto auth = authenticate(request);
  if (auto* refused = std::get_if<HttpResponse>(&auth)) {
    log("http refused: status " + std::to_string(refused->status));
    return *refused;
  }
  const std::string& device_id = std::get<std::string>(auth);
  const Sender sender{device_id, token_hash(bearer_token(request.authorization)), request.peer_address};
  auto parsed = jsonio::parse_value(request.body, {.service_faults = true});
  if (!parsed.ok() && jsonio::nested_too_deep(parsed.error())) {
    log("http refused body device=" + device_id + ": " + parsed.error().message);
    return text_response(400, parsed.error().message);
  }
  if (!parsed.ok() || !parsed->is_object()) {
    log("http ignored malformed body device=" + device_id);
    return text_response(400, "body is not a JSON object");
  }
  const json frame = std::move(parsed).value();
  const std::string op = text_member(frame, "op");
  if (op == "send") return json_response(200, op_send(sender, frame, request.body));
  if (op == "poll") {
    std::variant<json, std::string> answer = op_poll(device_id, frame);
    if (auto* text = std::get_if<std::string>(&answer)) return HttpResponse{200, std::move(*text)};
    return json_response(200, std::get<json>(answer));
  }
  if (op == "ack") {
    if (text_member(frame, "device_id") != device_id) return json_response(200, refusal("device_id does not match the request"));
    const auto seq = read_u64(frame, "seq");
    if (!seq) return json_response(200, refusal("seq must be an unsigned integer"));
    op_ack(device_id, *seq);
    log("ack device=" + device_id + " seq=" + std::to_string(*seq));
    return json_response(200, json{{"ok", true}});
  }
  log("http ignored op device=" + device_id);
  return json_response(200, refusal("unknown op"));
}

WsUpgrade SignalService::handle_upgrade(const HttpRequest& request) {
  auto auth = authenticate(request);
  if (auto* refused = std::get_if<HttpResponse>(&auth)) {
    log("ws upgrade refused: status " + std::to_string(refused->status));
    return WsUpgrade{*refused, {}};
  }
  const Sender sender{std::get<std::string>(auth), token_hash(bearer_token(request.authorization)), request.peer_address};
  WsUpgrade upgrade;
  upgrade.accept = [this, sender](std::shared_ptr<WsConnection> conn) {
    const std::string& device_id = sender.device_id;
    auto link = std::make_shared<Link>();
    link->id = next_link_id_++;
    link->sender = sender;
    link->conn = std::move(conn);
    // The record may have made room for another while the handshake ran: bound again, or refused.
    Device* bound = known_device(device_id, sender.token, std::string());
    if (bound == nullptr || (bound->bound && *bound->creator != sender.token)) {
      log("ws refused device=" + device_id + ": its record went during the handshake");
      link->conn->close();
      return WsHandlers{};
    }
    if (!bound->bound) bind(*bound, sender.token);
    Device& d = *bound;
    // A new link replaces the old one.
    if (d.link) d.link->conn->close();
    d.link = link;
    seen(d);
    log("ws open device=" + device_id + " link=" + std::to_string(link->id));
    WsHandlers handlers;
    handlers.on_text = [this, link](std::string_view text) { on_ws_text(link, text); };
    handlers.on_closed = [this, link] {
      if (auto dev = devices_.find(link->sender.device_id); dev != devices_.end()) {
        if (dev->second->link == link) dev->second->link.reset();
        seen(*dev->second);  // the idle time of a device counts from the end of its link
      }
      log("ws closed device=" + link->sender.device_id + " link=" + std::to_string(link->id));
    };
    return handlers;
  };
  return upgrade;
}

void SignalService::on_ws_text(const std::shared_ptr<Link>& link, std::string_view text) {
  const std::string& device_id = link->sender.device_id;
  // Like any frame that does not read, one nested past the bound is dropped and the link stays.
  auto parsed = jsonio::parse_value(text, {.service_faults = true});
  if (!parsed.ok() && jsonio::nested_too_deep(parsed.error())) {
    log("ws ignored frame device=" + device_id + ": " + parsed.error().message);
    return;
  }
  const json frame = parsed.ok() ? std::move(parsed).value() : json();
  const std::string op = frame.is_object() ? text_member(frame, "op") : std::string();
  // A link keeps its device known; one that was replaced may outlive the record.
  auto known = devices_.find(device_id);
  if (known == devices_.end()) return;
  Device& d = *known->second;
  seen(d);
  if (op == "hello") {
    const auto resume = read_u64(frame, "resume_seq");
    const auto version = read_u64(frame, "svc_version");
    if (text_member(frame, "device_id") != device_id || !resume || !version || *version != 1) {
      log("ws ignored malformed hello device=" + device_id);
      return;
    }
    // A hello on a link that had one asks again for what follows the cursor (the client resumes so
    // once it has handed over what it took). Deliveries that still wait on the link are taken out and
    // go again after hello_ok, where the client takes them: a repeated hello never queues the backlog
    // a second time.
    std::vector<std::pair<std::uint64_t, std::string>> queued;
    if (link->hello_done) queued = link->conn->withdraw_tagged();
    const std::uint64_t cursor = our_cursor(d, *resume);
    op_ack(device_id, cursor);  // the device holds everything up to its cursor
    link->conn->send_text(jsonio::compact_text(json{{"op", "hello_ok"}, {"latest_seq", d.latest_seq}, {"run", run_}}));
    link->hello_done = true;
    log("hello device=" + device_id + " resume_seq=" + std::to_string(*resume) +
        (cursor == *resume ? "" : " (not ours: resuming from the start)"));
    if (d.link == link) deliver_stored(d, cursor, std::move(queued));
  } else if (op == "send") {
    json result = op_send(link->sender, frame, text);
    result["op"] = "send_result";
    std::string message_id;
    if (auto env = frame.find("envelope"); env != frame.end() && env->is_object()) message_id = text_member(*env, "message_id");
    result["message_id"] = message_id;
    link->conn->send_text(jsonio::compact_text(result));
  } else if (op == "ack") {
    const auto seq = read_u64(frame, "seq");
    if (!seq) {
      log("ws ignored malformed ack device=" + device_id);
      return;
    }
    op_ack(device_id, *seq);
    log("ack device=" + device_id + " seq=" + std::to_string(*seq));
  } else {
    log("ws ignored frame device=" + device_id);
  }
}

}  // namespace dev_server
