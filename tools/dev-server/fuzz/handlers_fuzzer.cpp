// Feeds arbitrary requests to the development service's handlers, with the services' real state behind
// them (one signaling and one account service per input, on a clock of their own): signaling over HTTP
// and over WebSocket links, the account service and the chat inbox. Their limits are small, so that
// short inputs reach every refusal and page. No input may crash them or make them throw; every answer
// carries a status the service gives, every JSON answer and every link message reads as JSON, as its
// clients read it, and once everything has expired the stores hold nothing: every byte counted in
// was counted out.
//
// An input is lines; the first byte of a line picks the request, the second who sends it, the rest is
// its body:
//   0 signaling POST · 1 link upgrade · 2 link message · 3 link ends · 4 account POST · 5 chat POST ·
//   6 chat GET (the body, when given, is the page cursor) · 7 the clock moves on and the timers run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_server/account_service.hpp"
#include "dev_server/signal_service.hpp"
#include "jsonio/value.hpp"

namespace {

using dev_server::HttpRequest;
using dev_server::HttpResponse;

struct Sender {
  const char* device;
  const char* token;
  const char* address;
};
// Devices that bind, one that another token claims, ids the service refuses, a request without a token.
constexpr Sender kSenders[] = {
    {"A", "tok-a", "127.0.0.1"},   {"B", "tok-b", "127.0.0.1"},  {"C", "tok-c", "127.0.0.2"},
    {"A", "tok-x", "127.0.0.2"},   {"signaling", "tok-s", "127.0.0.1"}, {"../settings", "tok-p", "127.0.0.1"},
    {"", "tok-e", "127.0.0.1"},    {"V", "", "127.0.0.3"},
};

void check_json(std::string_view text) {
  if (!jsonio::parse_value(text).ok()) std::abort();
}

void check_answer(const HttpResponse& answer) {
  switch (answer.status) {
    case 200: case 400: case 401: case 403: case 409: case 413: case 429: case 500: case 503: break;
    default: std::abort();
  }
  if (answer.content_type == "application/json") check_json(answer.body);
}

// A link as the service's handlers see it, whose peer reads nothing: every message it is sent must read,
// and tagged ones wait until they are withdrawn.
class Link final : public dev_server::WsConnection {
 public:
  void send_text(std::string text) override {
    if (!open_) return;
    const auto parsed = jsonio::parse_value(text);
    if (!parsed.ok() || !parsed->is_object()) std::abort();
  }
  void send_tagged(std::string text, std::uint64_t tag) override {
    if (!open_) return;
    send_text(text);
    waiting_.emplace_back(tag, std::move(text));
  }
  std::vector<std::pair<std::uint64_t, std::string>> withdraw_tagged() override { return std::exchange(waiting_, {}); }
  void close() override { open_ = false; }
  bool open() const override { return open_; }

 private:
  bool open_ = true;
  std::vector<std::pair<std::uint64_t, std::string>> waiting_;
};

struct Service {
  Service()
      : signal(signal_options(now)), accounts(account_options(now), &signal) {}

  static dev_server::SignalServiceOptions signal_options(std::shared_ptr<std::uint64_t>& now) {
    now = std::make_shared<std::uint64_t>(1'700'000'000'000);
    dev_server::SignalServiceOptions options;
    options.log = false;
    options.store_capacity = 4;
    options.store_bytes = 6 << 10;  // each envelope counts 1 KiB besides its text
    options.sender_bytes = 8 << 10;
    options.address_bytes = 12 << 10;
    options.total_bytes = 16 << 10;
    options.max_devices = 8;
    options.poll_max = 3;
    options.now = [clock = now] { return base::Instant{} + std::chrono::milliseconds(*clock); };
    return options;
  }
  static dev_server::AccountServiceOptions account_options(const std::shared_ptr<std::uint64_t>& now) {
    dev_server::AccountServiceOptions options;
    options.now_ms = [clock = now] { return *clock; };
    options.max_failed_logins = 2;
    options.inbox_cap_per_sender = 3;
    options.inbox_sender_bytes = 6 << 10;  // each line counts 1 KiB besides its text
    options.inbox_address_bytes = 10 << 10;
    options.inbox_total_bytes = 14 << 10;
    options.inbox_page_bytes = 200;
    options.max_ct_hex = 2048;
    return options;
  }

  std::shared_ptr<std::uint64_t> now;
  dev_server::SignalService signal;
  dev_server::AccountService accounts;
  std::map<std::size_t, dev_server::WsHandlers> links;  // by sender
};

HttpRequest request_of(const Sender& sender, std::string method, std::string_view path, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::string(path);
  request.query["device_id"] = sender.device;
  if (*sender.token != '\0') request.authorization = std::string("Bearer ") + sender.token;
  request.peer_address = sender.address;
  request.body = std::move(body);
  return request;
}

void handle(Service& svc, std::uint8_t op, std::size_t who, std::string body) {
  const Sender& sender = kSenders[who];
  switch (op % 8) {
    case 0:
      check_answer(svc.signal.handle_post(request_of(sender, "POST", dev_server::kSignalPath, std::move(body))));
      break;
    case 1: {
      dev_server::WsUpgrade upgrade = svc.signal.handle_upgrade(request_of(sender, "GET", dev_server::kSignalPath, ""));
      if (upgrade.refusal) {
        check_answer(*upgrade.refusal);
      } else if (upgrade.accept) {
        // The new link replaces the old one, whose end reaches the service after it.
        dev_server::WsHandlers handlers = upgrade.accept(std::make_shared<Link>());
        if (auto old = svc.links.find(who); old != svc.links.end() && old->second.on_closed) old->second.on_closed();
        svc.links[who] = std::move(handlers);
      }
      break;
    }
    case 2:
      if (auto link = svc.links.find(who); link != svc.links.end() && link->second.on_text) link->second.on_text(body);
      break;
    case 3:
      if (auto link = svc.links.find(who); link != svc.links.end()) {
        if (link->second.on_closed) link->second.on_closed();
        svc.links.erase(link);
      }
      break;
    case 4:
      check_answer(svc.accounts.handle_account(request_of(sender, "POST", dev_server::kAccountPath, std::move(body))));
      break;
    case 5:
      check_answer(svc.accounts.handle_chat(request_of(sender, "POST", dev_server::kChatPath, std::move(body))));
      break;
    case 6: {
      HttpRequest request = request_of(sender, "GET", dev_server::kChatPath, "");
      if (!body.empty()) request.query["after"] = std::move(body);
      check_answer(svc.accounts.handle_chat(request));
      break;
    }
    default:
      *svc.now += (body.empty() ? 1 : static_cast<unsigned char>(body[0])) * 60'000ull;
      svc.signal.sweep();
      svc.accounts.sweep();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service svc;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 2) continue;
    const auto op = static_cast<std::uint8_t>(line[0]);
    const std::size_t who = static_cast<std::uint8_t>(line[1]) % std::size(kSenders);
    handle(svc, op, who, std::string(line.substr(2)));
  }
  for (auto& [who, link] : svc.links) {
    if (link.on_closed) link.on_closed();
  }
  *svc.now += 2 * 24 * 3600 * 1000ull;  // past every envelope's and line's time to live
  svc.signal.sweep();
  svc.accounts.sweep();
  if (svc.signal.stored_bytes() != 0 || svc.accounts.inbox_bytes() != 0) std::abort();
  return 0;
}
