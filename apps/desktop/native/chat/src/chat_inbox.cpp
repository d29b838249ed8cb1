// The sealed envelope, sending one line through the service's inbox, and the poller.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/service_url.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "chat_impl.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"
#include "account_client/account_crypto.hpp"
#include "http_client/http_post.hpp"
#include "store/connection_code.hpp"
#include "store/text_helpers.hpp"

namespace chat {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxInboxReply = 8u << 20;
// Inbox lines remembered as taken, per peer: the service keeps at most 256 lines of one sender in an
// inbox, so every line it may still hand out is among them.
constexpr std::size_t kMaxInboxTaken = 1024;

std::string associated_data(std::string_view from, std::string_view to, std::uint64_t ts_ms) {
  return "1|" + std::string(from) + "|" + std::string(to) + "|" + std::to_string(ts_ms);
}

base::Bytes as_bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

std::string chat_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/api/chat";
}

// is_cursor(): a page cursor as the service gives it; anything else would change the request it goes in.
bool is_cursor(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// One page of the inbox's answer.
struct InboxPage {
  json envelopes;                   // an array
  std::optional<std::string> next;  // the cursor of the following page
};

// fetch_page(): one GET of the inbox: the first page, or the one after `after`; none on any failure.
std::optional<InboxPage> fetch_page(const ChatServiceOptions& options, std::string_view base_url,
                                    std::string_view device_token, const std::string& after) {
  node::HttpPostRequest request;
  request.method = "GET";
  request.url = chat_url(base_url) + (after.empty() ? "" : "?after=" + after);
  request.headers.emplace_back("authorization", "Bearer " + std::string(device_token));
  request.timeout = options.http_timeout;
  request.ca_file = options.ca_file;
  request.max_body_bytes = kMaxInboxReply;
  request.fail_on_status = false;
  auto reply = node::http_post(request);
  if (!reply.ok() || reply->status != 200) return std::nullopt;
  auto parsed = jsonio::parse_value(reply->body);  // depth-bounded
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  json body = std::move(parsed).value();
  auto envelopes = body.find("envelopes");
  if (envelopes == body.end() || !envelopes->is_array()) return std::nullopt;
  InboxPage page;
  page.envelopes = std::move(*envelopes);
  // "next" names the following page; a service that does not page gives none.
  if (auto next = body.find("next"); next != body.end() && next->is_string() && is_cursor(next->get<std::string>())) {
    page.next = next->get<std::string>();
  }
  return page;
}

using jsonio::ValueField;

ValueField required(std::string_view name, std::function<base::Status(const json&)> read) {
  return {name, ValueField::Kind::Required, std::move(read), {}};
}

}  // namespace

base::Result<ChatEnvelope> read_chat_envelope(const json& value) {
  ChatEnvelope r;
  const ValueField fields[] = {
      required("v", [&](const json& x) { return jsonio::value_u32(x, r.v); }),
      required("from", [&](const json& x) { return jsonio::value_text(x, r.from); }),
      required("nonce_hex", [&](const json& x) { return jsonio::value_text(x, r.nonce_hex); }),
      required("ct_hex", [&](const json& x) { return jsonio::value_text(x, r.ct_hex); }),
      required("ts_ms", [&](const json& x) { return jsonio::value_u64(x, r.ts_ms); }),
  };
  ORV_TRY(jsonio::read_value_record(value, "ChatEnvelope", fields));
  return r;
}

base::Result<ChatEnvelope> seal_line(std::string_view secret_hex, std::string_view from, std::string_view to,
                                     std::uint64_t ts_ms, std::string_view text,
                                     const std::optional<std::array<std::uint8_t, 12>>& nonce_in) {
  const auto failed = [] { return base::internal_error("sealing failed"); };
  const std::optional<PairingKey> key = decode_key(secret_hex);
  if (!key) return failed();
  node::Nonce nonce;
  if (nonce_in) {
    nonce = *nonce_in;
  } else {
    base::fill_random(nonce);
  }
  auto sealed = node::aes_gcm_seal(key->bytes, nonce, associated_data(from, to, ts_ms), as_bytes(text));
  if (!sealed.ok()) return failed();
  return ChatEnvelope{1, std::string(from), store::hex_encode(nonce), store::hex_encode(*sealed), ts_ms};
}

base::Result<std::string> open_line(std::string_view secret_hex, const ChatEnvelope& envelope, std::string_view own_id) {
  if (envelope.v != 1) return base::invalid_input("envelope version " + std::to_string(envelope.v));
  const std::optional<PairingKey> key = decode_key(secret_hex);
  if (!key) return base::invalid_input("pairing secret is not 32 bytes of hex");
  auto nonce_bytes = base::from_hex(envelope.nonce_hex);
  if (!nonce_bytes.ok() || nonce_bytes->size() != 12) return base::invalid_input("nonce is not 12 bytes of hex");
  auto ct = base::from_hex(envelope.ct_hex);
  if (!ct.ok()) return base::invalid_input("ciphertext is not hex");
  node::Nonce nonce;
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  auto plain = node::aes_gcm_open(key->bytes, nonce, associated_data(envelope.from, own_id, envelope.ts_ms), *ct);
  if (!plain.ok()) return plain.error();
  std::string text(plain->begin(), plain->end());
  if (!utf8::valid(text)) return base::invalid_input("line is not UTF-8");
  return text;
}

base::Status ChatServiceImpl::send_inbox(const app_core::InboxMessage& message) {
  if (auto refused = app_core::check_service_url(message.base_url); !refused.ok()) {
    return refused.error().with_context("inbox send");
  }
  if (!find_confirmed_pairing(message.code)) {
    return base::not_found("no pairing with " + message.code + " — connect once to establish chat");
  }
  const std::uint64_t ts_ms = impl_->now();
  std::optional<std::string> secret = pairing_secret(message.code);
  if (!secret) return base::internal_error("sealing failed");
  auto envelope = seal_line(*secret, message.device_id, message.code, ts_ms, message.text);
  node::secure_wipe(secret->data(), secret->size());
  if (!envelope.ok()) return envelope.error();

  nlohmann::ordered_json sealed;
  sealed["v"] = envelope->v;
  sealed["from"] = envelope->from;
  sealed["nonce_hex"] = envelope->nonce_hex;
  sealed["ct_hex"] = envelope->ct_hex;
  sealed["ts_ms"] = envelope->ts_ms;
  nlohmann::ordered_json body;
  body["to"] = message.code;
  body["envelope"] = std::move(sealed);

  node::HttpPostRequest request;
  request.url = chat_url(message.base_url);
  request.headers.emplace_back("authorization", "Bearer " + message.device_token);
  request.headers.emplace_back("content-type", "application/json");
  request.body = jsonio::compact_text(body);
  request.timeout = impl_->options.http_timeout;
  request.ca_file = impl_->options.ca_file;
  request.fail_on_status = false;
  auto reply = node::http_post(request);
  if (!reply.ok()) return reply.error().with_context("inbox send");
  if (reply->status != 200) return base::peer_error("inbox send: HTTP " + std::to_string(reply->status));
  return {};
}

std::size_t ChatServiceImpl::open_envelopes(const app_core::AppHandle& app, const json& envelopes, std::string_view own_id) {
  std::size_t opened = 0;
  for (const json& value : envelopes) {
    const base::Result<ChatEnvelope> envelope = read_chat_envelope(value);
    if (!envelope.ok() || !find_confirmed_pairing(envelope->from)) continue;
    std::optional<std::string> secret = pairing_secret(envelope->from);
    if (!secret) continue;
    auto text = open_line(*secret, *envelope, own_id);
    node::secure_wipe(secret->data(), secret->size());
    if (!text.ok()) continue;
    // The service hands every envelope out again at each poll; only a new line reaches the page.
    if (take_inbox_line(envelope->from, envelope->ts_ms, *text)) {
      app.emit("engine://chat", jsonio::compact_text(json{{"peer", envelope->from},
                                                          {"id", envelope->ts_ms},
                                                          {"ts_ms", envelope->ts_ms},
                                                          {"sender", "user"},
                                                          {"body", *text}}));
    }
    ++opened;
  }
  return opened;
}

bool ChatServiceImpl::take_inbox_line(std::string_view peer, std::uint64_t ts_ms, std::string_view text) {
  if (!store::is_connection_code(peer)) return false;
  std::lock_guard lock(impl_->history_mutex);
  std::vector<std::uint64_t> taken = impl_->read_inbox_taken(peer);
  if (std::find(taken.begin(), taken.end(), ts_ms) != taken.end()) return false;
  // The inbox carries no sender kind: a line from it is the peer user's. One held in the history
  // already (taken before the inbox lines were remembered apart) is remembered now.
  const bool recorded = impl_->record_new_line(peer, store::ChatLine{ts_ms, ts_ms, "peer-user", std::string(text)});
  taken.push_back(ts_ms);
  if (taken.size() > kMaxInboxTaken) taken.erase(taken.begin(), taken.end() - static_cast<std::ptrdiff_t>(kMaxInboxTaken));
  impl_->write_inbox_taken(peer, taken);
  return recorded;
}

std::size_t ChatServiceImpl::poll_once(const app_core::AppHandle& app, std::string_view base_url,
                                       std::string_view device_token, std::string_view own_id) {
  // The device token goes only where a service URL may take it.
  if (!app_core::check_service_url(base_url).ok()) return 0;
  // The walk over the pages goes on where the last poll left it, for the same service and token.
  const std::string walk = std::string(base_url) + "\n" + std::string(device_token);
  std::string after;
  {
    std::lock_guard lock(impl_->inbox_mutex);
    if (impl_->inbox_walk == walk) after = impl_->inbox_after;
  }
  std::size_t opened = 0;
  for (std::size_t pages = 0; pages < impl_->options.inbox_pages_per_poll; ++pages) {
    std::optional<InboxPage> page = fetch_page(impl_->options, base_url, device_token, after);
    if (!page) break;  // what earlier pages held is taken; the next poll asks again from here
    opened += open_envelopes(app, page->envelopes, own_id);
    after = page->next.value_or("");
    if (after.empty()) break;  // the end: the next poll starts from the oldest line again
  }
  std::lock_guard lock(impl_->inbox_mutex);
  impl_->inbox_walk = walk;
  impl_->inbox_after = after;
  return opened;
}

void ChatServiceImpl::poll_cycle(const app_core::AppHandle& app) {
  app_core::AppServices* services = app.find_services();
  if (!services) return;
  store::AppSettings settings;
  {
    auto store = services->store.lock_unless_poisoned();
    if (!store) return;
    settings = (*store)->settings();
  }
  if (utf8::trim(settings.signaling_base_url).empty()) return;
  poll_once(app, settings.signaling_base_url, settings.device_token, settings.device_id);
}

void ChatServiceImpl::start_poller(const app_core::AppHandle& app) {
  if (!impl_->options.start_poller) return;
  const base::Duration interval = impl_->options.poll_interval;
  // It runs until stop_poller() (the services' owner) asks it to end: at once between polls, after
  // the poll under way (its exchange is bounded by http_timeout).
  impl_->poller = base::spawn_named("chat-inbox", [this, app, interval](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      poll_cycle(app);
    }
  });
}

void ChatServiceImpl::stop_poller() {
  if (!impl_->poller.joinable()) return;
  impl_->poller.request_stop();
  impl_->poller.join();
}

}  // namespace chat
