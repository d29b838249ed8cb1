#include "dev_server/signal_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/json_depth.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "json_text.hpp"
#include "jsonio/value.hpp"
#include "protocol/signaling_envelope_json.hpp"

namespace dev_server {

using nlohmann::json;

struct SignalService::StoredEnvelope {
  std::uint64_t seq = 0;
  std::string text;  // the envelope's JSON object as the sender wrote it
  base::Instant expires;
  std::size_t cost = 0;           // what it counts against the budgets
  ShareLedger::Slot token_share;  // its sender's, in by_token_
  ShareLedger::Slot address_share;
};

struct SignalService::Link {
  std::uint64_t id = 0;
  Sender sender;  // the device and what it authenticated with
  std::shared_ptr<WsConnection> conn;
  bool hello_done = false;
};

struct SignalService::Device {
  std::optional<std::string> token;  // bound by the first authenticated request
  std::uint64_t latest_seq = 0;      // the seq of the newest envelope stored for the device
  std::deque<StoredEnvelope> store;  // ascending seq
  std::size_t store_bytes = 0;       // sum of the stored envelopes' text bytes
  std::uint64_t acked = 0;
  // The largest seq handed to the device (queued on its link or put in a poll answer) since the
  // service started. A cursor above it cannot be one of ours: it comes from before a restart.
  std::uint64_t handed_out = 0;
  std::optional<base::Instant> last_seen;  // presence: the last register or heartbeat
  base::Instant last_active;               // the last request, frame or link from the device, or its creation
  std::shared_ptr<Link> link;
};

namespace {

HttpResponse json_response(int status, const json& body) { return HttpResponse{status, jsonio::compact_text(body), "application/json", {}}; }

HttpResponse text_response(int status, std::string text) { return HttpResponse{status, std::move(text), "text/plain", {}}; }

json refusal(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

// What a stored envelope counts besides its text: its record, and the record of a recipient that it
// may have made known (a flood of small envelopes to made-up recipients costs mostly these).
constexpr std::size_t kEnvelopeCost = 1024;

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

std::optional<std::string> SignalService::device_for_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (auto& [id, d] : devices_) {
    if (d->token && *d->token == token) {
      seen(*d);
      return id;
    }
  }
  return std::nullopt;
}

SignalService::Device& SignalService::device(const std::string& id) {
  auto& slot = devices_[id];
  if (!slot) {
    slot = std::make_unique<Device>();
    slot->last_active = now();
  }
  return *slot;
}

void SignalService::seen(Device& d) { d.last_active = now(); }

void SignalService::drop_front(Device& d) {
  const StoredEnvelope& front = d.store.front();
  d.store_bytes -= front.cost;
  stored_bytes_ -= front.cost;
  by_token_.release(front.token_share, front.cost);
  by_address_.release(front.address_share, front.cost);
  d.store.pop_front();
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
    if (d.link && !d.link->conn->open()) d.link.reset();
    if (d.store.empty() && !d.link && t - d.last_active >= options_.device_idle) {
      it = devices_.erase(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  if (forgotten > 0) log("forgot " + std::to_string(forgotten) + " idle devices");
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
  if (!devices_.contains(id->second) && devices_.size() >= options_.max_devices) {
    sweep();
    if (devices_.size() >= options_.max_devices) return text_response(503, "too many devices, try again later");
  }
  Device& d = device(id->second);
  if (d.token && *d.token != token) return text_response(401, "device id is bound to another token");
  d.token = token;
  seen(d);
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
  const auto recipient_now = [&]() -> const Device* {
    auto known = devices_.find(to);
    if (known == devices_.end()) return nullptr;
    expire(*known->second);
    return known->second.get();
  };
  std::string refused = store_refusal(recipient_now(), sender, cost);
  // The timer may not have come round yet; a flood of refused sends sweeps at most once a second.
  if (!refused.empty() && refused != "recipient queue full" && now() - last_sweep_ >= std::chrono::seconds(1)) {
    sweep();
    refused = store_refusal(recipient_now(), sender, cost);
  }
  if (!refused.empty()) {
    log("send refused from=" + sender.device_id + " to=" + to + " type=" + type + ": " + refused);
    return refusal(refused);
  }
  Device& recipient = device(to);
  StoredEnvelope& stored = recipient.store.emplace_back();
  stored.seq = next_seq_++;
  recipient.latest_seq = stored.seq;
  stored.text = std::string(text);
  stored.cost = cost;
  stored.token_share = by_token_.add(sender.token, cost);
  stored.address_share = by_address_.add(sender.address, cost);
  recipient.store_bytes += cost;
  stored_bytes_ += cost;
  stored.expires = now() + options_.envelope_ttl;
  log("send from=" + sender.device_id + " to=" + to + " type=" + type + " seq=" + std::to_string(stored.seq));
  if (recipient.link && recipient.link->hello_done) deliver(recipient, stored);
  return json{{"ok", true}, {"duplicate", false}};
}

std::string SignalService::store_refusal(const Device* recipient, const Sender& sender, std::size_t cost) const {
  const auto fits = [cost](std::size_t limit, std::size_t held) { return cost <= limit - std::min(limit, held); };
  if (recipient && (recipient->store.size() >= options_.store_capacity || !fits(options_.store_bytes, recipient->store_bytes))) {
    return "recipient queue full";
  }
  if (!recipient && !fits(options_.store_bytes, 0)) return "recipient queue full";
  if (!fits(options_.sender_bytes, by_token_.held(sender.token))) {
    return "this sender's share of the service store is full, try again later";
  }
  if (!fits(options_.address_bytes, by_address_.held(sender.address))) {
    return "this client's share of the service store is full, try again later";
  }
  if (!fits(options_.total_bytes, stored_bytes_)) return "service store full, try again later";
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
  for (const StoredEnvelope& stored : d.store) {
    if (list.size() >= limit) break;
    if (stored.seq <= cursor) continue;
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
  const Sender sender{device_id, bearer_token(request.authorization), request.peer_address};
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
  const Sender sender{std::get<std::string>(auth), bearer_token(request.authorization), request.peer_address};
  WsUpgrade upgrade;
  upgrade.accept = [this, sender](std::shared_ptr<WsConnection> conn) {
    const std::string& device_id = sender.device_id;
    auto link = std::make_shared<Link>();
    link->id = next_link_id_++;
    link->sender = sender;
    link->conn = std::move(conn);
    Device& d = device(device_id);
    // A new link replaces the old one.
    if (d.link) d.link->conn->close();
    d.link = link;
    seen(d);
    log("ws open device=" + device_id + " link=" + std::to_string(link->id));
    WsHandlers handlers;
    handlers.on_text = [this, link](std::string_view text) { on_ws_text(link, text); };
    handlers.on_closed = [this, link] {
      Device& dev = device(link->sender.device_id);
      seen(dev);  // the idle time of a device counts from the end of its link
      if (dev.link == link) dev.link.reset();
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
  Device& d = device(device_id);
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
