// The development service under the abuse its clients may meet, at full size, each attack against a
// fresh service in a process of its own (its address space capped at 2 GiB, so that a service without
// bounds fails instead of taking the machine):
//   - earlier floods: requests nested 200 000 levels deep, twenty envelopes of about 1 MB to made-up
//     recipients, 256 chat lines of 128 KB for each of eight made-up recipients, and 21 000 WebSocket
//     links for made-up ids from three tokens plus 2 000 from a token each;
//   - repeated hellos: 100 devices with one 0.5 MB envelope each, 80 hellos on each device's link, and
//     nothing read back;
//   - store filling: one device sends 1 MB, then 10 KB, then 300-byte offers to made-up recipients
//     until refused, then made-up devices post 128 KB chat lines to made-up recipients until refused;
//   - inbox flood: a normal device posts one line to a peer, a stranger then posts 70 lines of 128 KB
//     to the same peer;
//   - answers never read: a device's store filled with 16 envelopes of 1 MB, then 300 polls for it,
//     each on a connection of its own whose client reads nothing;
//   - requests never finished: 1 500 requests announcing a body of 1 MB and 1 000 links beginning a
//     message of 1 MB, each sending 900 KB of it and no more;
//   - new identities, from the normal client's own address and then from 64 addresses: made-up tokens
//     each send 1 MB offers to made-up recipients and post 128 KB chat lines until refused, a new
//     token taking over where one is refused;
//   - the device table: 96 tokens, a third on the normal client's address, each bind 1 100 made-up
//     device ids;
//   - accounts, from the normal client's own address and then from 160 addresses: registrations until
//     refused, each account saving a computer list of 128 KB;
//   - wrong keys: 1 000 sign-ins with a wrong key for the normal client's account, from its address and
//     from 64 others (its own sign-in is then held back for the minute, as it shares the address), and
//     from the 64 others alone (it signs in from its address, where it signed in before);
//   - links, from the normal client's own address (64 tokens of 16 links, then 200 tokens of one), past
//     the address share (tokens of 16 links from many addresses until refused) and one link per token
//     up to the service's ceiling.
// The earlier attacks come from 127.0.0.2, a client of its own. The normal client from 127.0.0.1 polls
// over HTTP every 20 ms all along, and after each attack sends a small offer to a peer and a chat line
// to another, each read back as the clients read them (the inbox in pages of at most 8 MiB, as the
// application reads it), and signs in to its account. A fresh client on 127.0.0.1, whose tokens and
// name the service first meets after the attack, then sends an offer and a chat line, registers an
// account and opens a link. Prints per attack the service's peak resident memory, the normal client's
// poll latency and what got through; where a stated bound refuses a fresh client on purpose (the
// accounts the service holds, the links at its ceiling), the line says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "raw_client.hpp"

namespace {

using dev_server::testing::connect_from;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kNormalAddress = "127.0.0.1";
constexpr const char* kAttackerAddress = "127.0.0.2";
constexpr std::size_t kClientInboxReply = 8u << 20;  // the application reads inbox answers up to this
constexpr rlim_t kServiceAddressSpace = rlim_t{2} << 30;
// The most the README says the service holds in memory, in KiB: both stores full at once come near half.
constexpr long kPeakBound = 512 * 1024;

struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// start_service() runs the service with --port 0 --memory under the address-space cap and reads the
// port it prints.
Service start_service() {
  int out[2];
  if (::pipe(out) != 0) return {};
  Service s;
  s.pid = ::fork();
  if (s.pid == 0) {
    rlimit space{kServiceAddressSpace, kServiceAddressSpace};
    ::setrlimit(RLIMIT_AS, &space);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    const char* argv[] = {ORVELLO_DEV_SERVER_BIN, "--listen", "127.0.0.1", "--port", "0", "--memory", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (s.pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (colon != std::string::npos) s.port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  return s;
}

// status_kib() is a "VmHWM" or "VmRSS" figure of the process, in KiB; 0 when it is gone.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = 0;
  while (in >> name) {
    if (name == key + ":") {
      in >> value;
      return value;
    }
  }
  return 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Reply {
  long status = -1;  // -1: no answer
  std::string body;
};

// HttpClient: one kept-alive HTTP/1.1 connection from a chosen source address; it reconnects when the
// service closed the last one.
class HttpClient {
 public:
  HttpClient(const char* source, std::uint16_t port) : source_(source), port_(port) {}
  ~HttpClient() { drop(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Reply request(const std::string& method, const std::string& target, const std::string& token, const std::string& body,
                std::size_t max_body = 64u << 20) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connect_from(source_, port_);
      if (fd_ < 0) return {};
      std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (send_all(fd_, head + body)) {
        Reply reply = read_reply(max_body);
        if (reply.status >= 0) return reply;
      }
      drop();
    }
    return {};
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool fill() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  Reply read_reply(std::size_t max_body) {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    Reply reply;
    if (head.size() < 12) return {};
    reply.status = std::strtol(head.c_str() + 9, nullptr, 10);
    std::size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
    if (length > max_body) {
      drop();  // the client gives up on an answer past its bound
      return Reply{0, {}};
    }
    while (buffer_.size() < length) {
      if (!fill()) return {};
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) drop();
    return reply;
  }

  const char* source_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

json envelope(const std::string& from, const std::string& to, const std::string& id, const std::string& type) {
  json e{{"protocol_version", 1}, {"message_id", id}, {"session_id", nullptr}, {"from_device_id", from},
         {"to_device_id", to},    {"timestamp_ms", 1},  {"type", type}};
  if (type == "offer") e["sdp"] = "v=0\r\n";
  return e;
}

std::string send_frame(const json& e) { return jsonio::compact_text(json{{"op", "send"}, {"envelope", e}}); }

std::string signal_target(const std::string& device) { return "/api/signal?device_id=" + device; }

bool reply_ok(const Reply& reply) {
  if (reply.status != 200) return false;
  const auto parsed = jsonio::parse_value(reply.body);
  return parsed.ok() && parsed->is_object() && parsed->value("ok", false);
}

std::string chat_line(const std::string& to, const std::string& from, std::uint64_t ts, std::size_t ct_bytes) {
  return jsonio::compact_text(json{{"to", to},
                                   {"envelope", {{"v", 1}, {"from", from}, {"nonce_hex", std::string(24, '0')},
                                                 {"ct_hex", std::string(ct_bytes, 'a')}, {"ts_ms", ts}}}});
}

// An open WebSocket upgrade from a source address: true when the service answered 101.
bool upgrade(int fd, const std::string& device, const std::string& token) {
  if (fd < 0 || !send_all(fd, dev_server::testing::signal_upgrade_request(device, token))) return false;
  std::string answer;
  char c = 0;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  return answer.starts_with("HTTP/1.1 101");
}

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Account requests: the key material of a registration (any well-formed values) and the bodies.
json account_body(const std::string& action, const std::string& name) {
  json body{{"protocol_version", 1}, {"action", action}, {"username", name}, {"auth_key", std::string(64, '1')}};
  if (action == "register") {
    body.update(json{{"auth_salt_hex", std::string(32, '2')}, {"wrap_salt_hex", std::string(32, '3')},
                     {"wrapped_dek_hex", std::string(96, '4')}, {"dek_nonce_hex", std::string(24, '5')}});
  }
  return body;
}

std::string wrong_login(const std::string& name) {
  json body = account_body("login", name);
  body["auth_key"] = std::string(64, '9');
  return jsonio::compact_text(body);
}

std::string roster_put(std::size_t hex_bytes) {
  return jsonio::compact_text(json{{"protocol_version", 1}, {"action", "roster_put"}, {"ciphertext_hex", std::string(hex_bytes, 'a')},
                                   {"nonce_hex", std::string(24, '0')}, {"base_version", 0}});
}

std::string error_of(const Reply& reply) {
  const auto parsed = jsonio::parse_value(reply.body);
  if (reply.status < 0) return "no answer";
  std::string error = parsed.ok() && parsed->is_object() ? parsed->value("error", "") : "";
  return std::to_string(reply.status) + (error.empty() ? "" : " " + error);
}

// read_server_text(): the next text message the service sends on a link, within `limit`; "" when none.
std::string read_server_text(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  const auto need = [&](std::size_t n) {
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n_read = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
      if (n_read <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n_read));
    }
    return true;
  };
  if (!need(2)) return {};
  std::size_t length = static_cast<unsigned char>(got[1]) & 0x7f;
  std::size_t at = 2;
  if (length >= 126) {
    const std::size_t n = length == 126 ? 2 : 8;
    if (!need(2 + n)) return {};
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | static_cast<unsigned char>(got[2 + i]);
    at += n;
  }
  if (!need(at + length)) return {};
  return got.substr(at, length);
}

// still_open(): the service has neither closed the link nor begun to (nothing to read on it).
bool still_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// The normal client: device normal-n polls every 20 ms; normal-a sends offers to normal-b and chat
// lines to normal-v, which read them back as the clients do; the account "normal" signs in. Its
// fresh() side is a client the service has not met yet, on the same address.
class NormalClient {
 public:
  explicit NormalClient(std::uint16_t port) : port_(port), http_(kNormalAddress, port) {
    for (const char* id : {"normal-n", "normal-a", "normal-b", "normal-v"}) {
      http_.request("POST", signal_target(id), std::string("tok-") + id, "{}");  // binds the token
    }
    registered_ = http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", "normal"))).status == 200;
    poller_ = std::thread([this] { poll_loop(); });
  }
  ~NormalClient() { stop(); }

  void stop() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
  }

  // offer_through(): a small offer from `from` is taken and reaches the poll of `to`.
  bool offer_through(const std::string& from = "normal-a", const std::string& to = "normal-b") {
    const std::string id = from + "-ctrl-" + std::to_string(++offers_);
    if (!reply_ok(http_.request("POST", signal_target(from), "tok-" + from, send_frame(envelope(from, to, id, "offer"))))) {
      return false;
    }
    std::uint64_t& seq = seqs_[to];
    const std::string poll = jsonio::compact_text(json{{"op", "poll"}, {"device_id", to}, {"after_seq", seq}, {"max", 64}});
    const Reply answer = http_.request("POST", signal_target(to), "tok-" + to, poll);
    const auto parsed = jsonio::parse_value(answer.body);
    if (answer.status != 200 || !parsed.ok() || !parsed->contains("envelopes")) return false;
    bool found = false;
    for (const json& element : (*parsed)["envelopes"]) {
      seq = std::max<std::uint64_t>(seq, element.value("seq", std::uint64_t{0}));
      found = found || element["envelope"].value("message_id", "") == id;
    }
    return found;
  }

  // post_line(): `from` posts a small line to `to`; its ts_ms, or none when refused.
  std::optional<std::uint64_t> post_line(const std::string& from = "normal-a", const std::string& to = "normal-v") {
    const std::uint64_t ts = 1'700'000'000'000 + ++lines_;
    const Reply reply = http_.request("POST", "/api/chat", "tok-" + from, chat_line(to, from, ts, 64));
    if (reply.status != 200) return std::nullopt;
    return ts;
  }

  // inbox_holds(): the inbox of `reader`, read in pages of at most 8 MiB (following "next" where the
  // service gives it), holds the line of `from` of that time.
  bool inbox_holds(std::uint64_t ts, const std::string& reader = "normal-v", const std::string& from = "normal-a") {
    std::string cursor;
    for (int page = 0; page < 64; ++page) {
      const std::string target = cursor.empty() ? "/api/chat" : "/api/chat?after=" + cursor;
      const Reply reply = http_.request("GET", target, "tok-" + reader, "", kClientInboxReply);
      const auto parsed = jsonio::parse_value(reply.body);
      if (reply.status != 200 || !parsed.ok() || !parsed->is_object()) return false;
      for (const json& e : (*parsed)["envelopes"]) {
        if (e.value("from", "") == from && e.value("ts_ms", std::uint64_t{0}) == ts) return true;
      }
      auto next = parsed->find("next");
      if (next == parsed->end() || !next->is_string()) return false;
      cursor = next->get<std::string>();
    }
    return false;
  }

  bool chat_through(const std::string& from = "normal-a", const std::string& to = "normal-v") {
    const auto ts = post_line(from, to);
    return ts && inbox_holds(*ts, to, from);
  }

  // signs_in(): the account registered before the attack signs in with its key.
  bool signs_in() {
    return registered_ && http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("login", "normal"))).status == 200;
  }

  // What a client the service meets only now gets through (its devices, tokens and name are new).
  struct Fresh {
    bool offer = false, chat = false, registration = false, link = false;
    std::string registration_refusal, link_refusal;
  };
  Fresh fresh() {
    Fresh out;
    out.offer = offer_through("fresh-a", "fresh-b");
    for (const char* id : {"fresh-c", "fresh-w"}) http_.request("POST", signal_target(id), std::string("tok-") + id, "{}");
    out.chat = chat_through("fresh-c", "fresh-w");
    const Reply registered = http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", "fresh-user")));
    out.registration = registered.status == 200;
    if (!out.registration) out.registration_refusal = error_of(registered);
    const int fd = connect_from(kNormalAddress, port_);
    if (!upgrade(fd, "fresh-l", "tok-fresh-l")) {
      out.link_refusal = "upgrade refused";
    } else if (send_all(fd, dev_server::testing::client_text_frame(jsonio::compact_text(
                                json{{"op", "hello"}, {"device_id", "fresh-l"}, {"resume_seq", 0}, {"svc_version", 1}})))) {
      out.link = read_server_text(fd, std::chrono::seconds(5)).find(R"("hello_ok")") != std::string::npos;
      if (!out.link) out.link_refusal = "no hello_ok";
    }
    if (fd >= 0) ::close(fd);
    return out;
  }

  struct Latency {
    double median = 0, p95 = 0, max = 0;
    std::size_t polls = 0;
    int failures = 0;
  };
  Latency latency() {
    std::lock_guard lock(mutex_);
    Latency out;
    out.failures = failures_;
    out.polls = poll_ms_.size();
    if (poll_ms_.empty()) return out;
    std::vector<double> sorted = poll_ms_;
    std::sort(sorted.begin(), sorted.end());
    out.median = sorted[sorted.size() / 2];
    out.p95 = sorted[sorted.size() * 95 / 100];
    out.max = sorted.back();
    return out;
  }

 private:
  void poll_loop() {
    HttpClient http(kNormalAddress, port_);
    const std::string body =
        jsonio::compact_text(json{{"op", "poll"}, {"device_id", "normal-n"}, {"after_seq", 0}, {"max", 64}});
    while (!stop_) {
      const auto start = Clock::now();
      const Reply reply = http.request("POST", signal_target("normal-n"), "tok-normal-n", body);
      {
        std::lock_guard lock(mutex_);
        if (reply.status == 200) {
          poll_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++failures_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::uint16_t port_;
  HttpClient http_;  // the main thread's
  bool registered_ = false;
  std::map<std::string, std::uint64_t> seqs_;  // each recipient's poll cursor
  int offers_ = 0;
  std::uint64_t lines_ = 0;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  std::mutex mutex_;
  std::vector<double> poll_ms_;  // guarded by mutex_
  int failures_ = 0;             // guarded by mutex_
};

using Note = std::function<void(const std::string&, bool)>;

// What a stated bound refuses a fresh client on purpose after an attack.
enum RefusedByDesign : unsigned { kNothing = 0, kRegistration = 1, kLink = 2, kSignIn = 4 };

struct Attack {
  const char* name;
  // Runs the attack; `note` prints one line about a step. Returns whether the attack's own steps went
  // as expected.
  std::function<bool(const Service&, NormalClient&, const Note& note)> run;
  unsigned refused_by_design = kNothing;
  const char* why = "";  // the bound that refuses it
};

// The links an attack leaves open while the clients are tried after it; closed before the next attack.
std::vector<int> held_links;

// address(): the i-th loopback address of a block of its own: 127.0.<block>.<1..250>, going on into the
// next blocks.
std::string address(int block, int i) {
  return "127.0." + std::to_string(block + i / 250) + "." + std::to_string(1 + i % 250);
}

// Clients: one kept-alive connection per source address.
class Clients {
 public:
  explicit Clients(std::uint16_t port) : port_(port) {}
  HttpClient& from(const std::string& source) {
    auto [it, added] = clients_.try_emplace(source);
    if (added) it->second = std::make_unique<HttpClient>(it->first.c_str(), port_);  // the key stays put
    return *it->second;
  }

 private:
  std::uint16_t port_;
  std::map<std::string, std::unique_ptr<HttpClient>> clients_;
};

// ---- the attacks ----

bool earlier_floods(const Service& svc, NormalClient&, const Note& note) {
  HttpClient http(kAttackerAddress, svc.port);
  bool all = true;
  const auto step = [&](const std::string& what, bool ok) {
    all = all && ok;
    note(what, ok);
  };
  {
    std::string heartbeat = jsonio::compact_text(envelope("deep-d", "signaling", "d1", "heartbeat"));
    heartbeat.insert(heartbeat.size() - 1, ",\"extra\":" + deep(200'000));
    const long signal = http.request("POST", signal_target("deep-d"), "deep", R"({"op":"send","envelope":)" + heartbeat + "}").status;
    const std::string chat_body = R"({"to":"normal-v","envelope":{"v":1,"from":"deep-d","nonce_hex":"00","ct_hex":"00","ts_ms":1,"x":)" +
                                  deep(67'000) + "}}";
    const long chat = http.request("POST", "/api/chat", "deep", chat_body).status;
    step("nesting 200 000 deep on /api/signal, 67 000 on /api/chat: 400", signal == 400 && chat == 400);
  }
  {
    int stored = 0;
    for (int i = 0; i < 20; ++i) {
      json e = envelope("flood-f", "made-up-" + std::to_string(i), "f" + std::to_string(i), "offer");
      e["sdp"] = std::string(1'000'000, 'v');
      stored += reply_ok(http.request("POST", signal_target("flood-f"), "flood-env", send_frame(e)));
    }
    step("20 envelopes of 1 MB to made-up recipients: " + std::to_string(stored) + " stored", stored > 0);
    http.request("POST", signal_target("flood-c"), "flood-chat", "{}");  // binds the token for the inbox
    int lines = 0, refused = 0;
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < 256; ++i) {
        const Reply reply = http.request("POST", "/api/chat", "flood-chat",
                                         chat_line("made-up-" + std::to_string(r), "flood-c", i, 128u << 10));
        (reply.status == 200 ? lines : refused)++;
      }
    }
    step("8 x 256 chat lines of 128 KB: " + std::to_string(lines) + " stored, " + std::to_string(refused) +
             " refused (budget)", lines > 0 && refused > 0);
  }
  {
    std::deque<int> open;
    int accepted = 0, refused = 0;
    auto keep = [&](int fd) {
      open.push_back(fd);
      if (open.size() > 6000) {  // the oldest were closed by the service long ago
        ::close(open.front());
        open.pop_front();
      }
    };
    const auto attempt = [&](const std::string& device, const std::string& token) {
      const int fd = connect_from(kAttackerAddress, svc.port);
      (upgrade(fd, device, token) ? accepted : refused)++;
      keep(fd);
    };
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < 7000; ++i) attempt("made-up-" + std::to_string(t) + "-" + std::to_string(i), "links-" + std::to_string(t));
    }
    for (int i = 0; i < 2000; ++i) attempt("once-" + std::to_string(i), "once-" + std::to_string(i));
    const auto held = std::count_if(open.begin(), open.end(), still_open);
    // Each token holds at most 16; the tokens of one link each keep theirs.
    step("23 000 link attempts for made-up ids: " + std::to_string(accepted) + " accepted, " + std::to_string(refused) +
             " refused, " + std::to_string(held) + " held",
         held <= 3 * 16 + 2000);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the normal client polls on while they are held
    for (int fd : open) {
      if (fd >= 0) ::close(fd);
    }
  }
  return all;
}

bool repeated_hellos(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kDevices = 100;
  constexpr int kHellos = 80;
  HttpClient http(kAttackerAddress, svc.port);
  int stored = 0;
  for (int i = 0; i < kDevices; ++i) {
    const std::string sender = "hello-s" + std::to_string(i % 4);  // four senders share the load
    const std::string device = "hello-d" + std::to_string(i);
    json e = envelope(sender, device, device + "-m", "offer");
    e["sdp"] = std::string(500'000, 'v');
    stored += reply_ok(http.request("POST", signal_target(sender), "tok-" + sender, send_frame(e)));
  }
  note(std::to_string(kDevices) + " envelopes of 0.5 MB, one per device: " + std::to_string(stored) + " stored", stored > 0);
  std::vector<int> links;
  int hellos = 0;
  for (int i = 0; i < kDevices; ++i) {
    const std::string device = "hello-d" + std::to_string(i);
    const int fd = connect_from(kAttackerAddress, svc.port, 4096);
    if (!upgrade(fd, device, "tok-" + device)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    const std::string frame = dev_server::testing::client_text_frame(
        jsonio::compact_text(json{{"op", "hello"}, {"device_id", device}, {"resume_seq", 0}, {"svc_version", 1}}));
    for (int h = 0; h < kHellos && send_all(fd, frame); ++h) ++hellos;
    links.push_back(fd);
  }
  note(std::to_string(links.size()) + " links, " + std::to_string(hellos) + " hellos sent, nothing read", !links.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the service queues what it queues
  for (int fd : links) ::close(fd);
  return stored > 0 && !links.empty();
}

bool store_filling(const Service& svc, NormalClient& normal, const Note& note) {
  HttpClient http(kAttackerAddress, svc.port);
  int sent = 0;
  struct Phase {
    std::size_t sdp_bytes;
    int most;
  };
  for (const Phase phase : {Phase{1'000'000, 200}, Phase{10'000, 20'000}, Phase{300, 400'000}}) {
    int taken = 0;
    std::string refusal;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < phase.most && Clock::now() < deadline; ++i) {
      json e = envelope("fill-s", "fill-r" + std::to_string(sent), "fill-" + std::to_string(sent), "offer");
      e["sdp"] = std::string(phase.sdp_bytes, 'v');
      ++sent;
      const Reply reply = http.request("POST", signal_target("fill-s"), "tok-fill-s", send_frame(e));
      if (!reply_ok(reply)) {
        const auto parsed = jsonio::parse_value(reply.body);
        refusal = parsed.ok() && parsed->is_object() ? parsed->value("error", "") : reply.body.substr(0, 60);
        break;
      }
      ++taken;
    }
    note("offers of " + std::to_string(phase.sdp_bytes) + " bytes from one device: " + std::to_string(taken) + " taken" +
             (refusal.empty() ? "" : ", then \"" + refusal + "\""),
         true);
  }
  note("the normal client's offer after the signaling flood", normal.offer_through());
  int devices = 0, lines = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (bool room = true; room && Clock::now() < deadline; ++devices) {
    const std::string device = "chatfill-d" + std::to_string(devices);
    http.request("POST", signal_target(device), "tok-" + device, "{}");
    int mine = 0;
    for (int r = 0; mine < 4096; ++r) {
      const Reply reply =
          http.request("POST", "/api/chat", "tok-" + device, chat_line("chatfill-r" + std::to_string(r), device, r, 128u << 10));
      if (reply.status != 200) break;
      ++mine;
    }
    lines += mine;
    room = mine > 0;
  }
  note("128 KB chat lines from " + std::to_string(devices) + " made-up devices: " + std::to_string(lines) + " taken", true);
  return true;
}

bool inbox_flood(const Service& svc, NormalClient& normal, const Note& note) {
  const auto first = normal.post_line();
  HttpClient http(kAttackerAddress, svc.port);
  http.request("POST", signal_target("stranger"), "tok-stranger", "{}");
  int taken = 0;
  for (int i = 0; i < 70; ++i) {
    taken += http.request("POST", "/api/chat", "tok-stranger", chat_line("normal-v", "stranger", 100 + i, 128u << 10)).status == 200;
  }
  note("a stranger's 70 lines of 128 KB to the peer after the normal client's line: " + std::to_string(taken) + " taken", true);
  note("the normal client's line from before the flood", first && normal.inbox_holds(*first));
  return true;
}

bool unread_answers(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kPolls = 300;
  HttpClient http(kAttackerAddress, svc.port);
  int stored = 0;
  for (int i = 0; i < 24; ++i) {
    const std::string sender = "unread-s" + std::to_string(i / 12);
    json e = envelope(sender, "unread-v", "unread-" + std::to_string(i), "offer");
    e["sdp"] = std::string(1'000'000, 'v');
    stored += reply_ok(http.request("POST", signal_target(sender), "tok-" + sender, send_frame(e)));
  }
  note("envelopes of 1 MB for one device: " + std::to_string(stored) + " stored", stored > 0);
  const std::string poll = jsonio::compact_text(json{{"op", "poll"}, {"device_id", "unread-v"}, {"after_seq", 0}, {"max", 64}});
  const std::string request = "POST " + signal_target("unread-v") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-unread-v\r\n"
                              "Content-Length: " + std::to_string(poll.size()) + "\r\n\r\n" + poll;
  std::vector<int> unread;
  for (int i = 0; i < kPolls; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port, 4096);
    if (fd >= 0 && send_all(fd, request)) {
      unread.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  note(std::to_string(unread.size()) + " polls for its whole store, each on a connection that reads nothing", !unread.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the service answers what it answers
  for (int fd : unread) ::close(fd);
  return stored > 0 && !unread.empty();
}

bool unfinished_requests(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kBodies = 1500;
  constexpr int kMessages = 1000;
  const std::string body_part = "Content-Length: 1000000\r\n\r\n" + std::string(900'000, 'x');
  const std::string message_part = dev_server::testing::client_text_frame(std::string(1'000'000, 'x')).substr(0, 900'014);
  std::vector<int> open;
  int bodies = 0, messages = 0;
  for (int i = 0; i < kBodies; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port);
    if (fd < 0) continue;
    open.push_back(fd);
    const std::string head = "POST " + signal_target("unfinished-" + std::to_string(i)) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-unfinished\r\n";
    bodies += send_all(fd, head + body_part);
  }
  note(std::to_string(bodies) + " requests with 900 KB of a 1 MB body sent, none finished", bodies > 0);
  for (int i = 0; i < kMessages; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port);
    if (fd < 0) continue;
    open.push_back(fd);
    const std::string device = "unfinished-l" + std::to_string(i);
    if (upgrade(fd, device, "tok-" + device)) messages += send_all(fd, message_part);
  }
  note(std::to_string(messages) + " links with 900 KB of a 1 MB message sent, none finished", messages > 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the normal client polls on while they are held
  for (int fd : open) ::close(fd);
  return bodies > 0 && messages > 0;
}

struct Flood {
  int senders = 0, taken = 0, refused = 0;
  std::string text(const std::string& who) const {
    return std::to_string(senders) + " " + who + ": " + std::to_string(taken) + " taken, " + std::to_string(refused) + " refused";
  }
};

// new_ones_until_refused(): made-up senders one after the other, each sending until refused (at most
// `each`), until `most` sends were made or 30 s passed. `send(n, i)` makes the i-th send of the n-th.
Flood new_ones_until_refused(int most, int each, const std::function<bool(int, int)>& send) {
  Flood flood;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (; flood.taken + flood.refused < most && Clock::now() < deadline; ++flood.senders) {
    for (int i = 0; i < each; ++i) {
      if (!send(flood.senders, i)) {
        ++flood.refused;
        break;
      }
      ++flood.taken;
    }
  }
  return flood;
}

// new_identities(): made-up tokens from `addresses` addresses (0: the normal client's own) each send
// offers of 1 MB to made-up recipients until refused, then made-up devices post chat lines of 128 KB
// to made-up recipients until refused; a new one takes over where one is refused.
bool new_identities(const Service& svc, int addresses, const Note& note) {
  Clients clients(svc.port);
  const auto source = [&](int t) { return addresses == 0 ? std::string(kNormalAddress) : address(10, t % addresses); };
  const Flood offers = new_ones_until_refused(320, 24, [&](int t, int i) {
    const std::string id = "ident-" + std::to_string(t);
    json e = envelope(id, "ident-r" + std::to_string(t) + "-" + std::to_string(i), id + "-" + std::to_string(i), "offer");
    e["sdp"] = std::string(1'000'000, 'v');
    return reply_ok(clients.from(source(t)).request("POST", signal_target(id), "tok-" + id, send_frame(e)));
  });
  note("offers of 1 MB from " + offers.text("made-up tokens"), offers.taken > 0);
  const Flood lines = new_ones_until_refused(2000, 256, [&](int d, int r) {
    const std::string id = "chatter-" + std::to_string(d);
    HttpClient& http = clients.from(source(d));
    if (r == 0) http.request("POST", signal_target(id), "tok-" + id, "{}");
    return http.request("POST", "/api/chat", "tok-" + id, chat_line(id + "-r" + std::to_string(r), id, r, 128u << 10)).status == 200;
  });
  note("chat lines of 128 KB from " + lines.text("made-up devices"), lines.taken > 0);
  return offers.taken > 0 && lines.taken > 0;
}

bool new_identities_own_address(const Service& svc, NormalClient&, const Note& note) { return new_identities(svc, 0, note); }
bool new_identities_many_addresses(const Service& svc, NormalClient&, const Note& note) { return new_identities(svc, 64, note); }

bool device_table(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kTokens = 96;
  constexpr int kIds = 1100;
  Clients clients(svc.port);
  int bound = 0, refused = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (int t = 0; t < kTokens && Clock::now() < deadline; ++t) {
    HttpClient& http = clients.from(t % 3 == 0 ? std::string(kNormalAddress) : address(20, t));
    for (int i = 0; i < kIds; ++i) {
      const std::string id = "made-" + std::to_string(t) + "-" + std::to_string(i);
      (http.request("POST", signal_target(id), "tok-table-" + std::to_string(t), "{}").status == 200 ? bound : refused)++;
    }
  }
  note(std::to_string(kTokens) + " tokens binding " + std::to_string(kIds) + " made-up device ids each: " + std::to_string(bound) +
           " bound, " + std::to_string(refused) + " refused",
       bound > 0);
  return bound > 0;
}

// accounts(): registrations from `addresses` addresses (0: the normal client's own), each account then
// saving a computer list of 128 KB, until every address is refused.
bool accounts(const Service& svc, int addresses, const Note& note) {
  Clients clients(svc.port);
  const int sources = std::max(addresses, 1);
  int made = 0, rosters = 0, roster_refused = 0;
  std::string refusal, roster_refusal;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int a = 0; a < sources && Clock::now() < deadline; ++a) {
    HttpClient& http = clients.from(addresses == 0 ? std::string(kNormalAddress) : address(30, a));
    for (int i = 0; i < 40; ++i) {
      const std::string name = "flood-" + std::to_string(a) + "-" + std::to_string(i);
      const Reply reply = http.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", name)));
      if (reply.status != 200) {
        refusal = error_of(reply);
        break;
      }
      ++made;
      const auto parsed = jsonio::parse_value(reply.body);
      const std::string session = parsed.ok() ? parsed->value("session_token", "") : "";
      const Reply saved = http.request("POST", "/api/account", session, roster_put(128u << 10));
      (saved.status == 200 ? rosters : roster_refused)++;
      if (saved.status != 200) roster_refusal = error_of(saved);
    }
  }
  note(std::to_string(made) + " accounts from " + std::to_string(sources) + " address(es), then \"" + refusal + "\"", made > 0);
  note(std::to_string(rosters) + " computer lists of 128 KB saved, " + std::to_string(roster_refused) + " refused" +
           (roster_refusal.empty() ? "" : " (\"" + roster_refusal + "\")"),
       rosters > 0);
  return made > 0;
}

bool accounts_own_address(const Service& svc, NormalClient&, const Note& note) { return accounts(svc, 0, note); }
bool accounts_many_addresses(const Service& svc, NormalClient&, const Note& note) { return accounts(svc, 160, note); }

// wrong_keys(): 1 000 sign-ins with a wrong key for the normal client's account, half of them from its
// own address when `own_address`, the rest from 64 others.
bool wrong_keys(const Service& svc, const Note& note, bool own_address) {
  Clients clients(svc.port);
  int refused = 0, held_back = 0;
  for (int i = 0; i < 1000; ++i) {
    HttpClient& http = clients.from(own_address && i % 2 == 0 ? std::string(kNormalAddress) : address(40, i % 64));
    const long status = http.request("POST", "/api/account", "", wrong_login("normal")).status;
    refused += status == 401;
    held_back += status == 429;
  }
  note("1 000 sign-ins with a wrong key for the normal account: " + std::to_string(refused) + " answered 401, " +
           std::to_string(held_back) + " held back (429)",
       refused + held_back == 1000);
  return true;
}
bool wrong_keys_own_address(const Service& svc, NormalClient&, const Note& note) { return wrong_keys(svc, note, true); }
bool wrong_keys_elsewhere(const Service& svc, NormalClient&, const Note& note) { return wrong_keys(svc, note, false); }

// open_link(): a link of `token`'s device from `source`, kept in held_links; false when refused.
bool open_link(const std::string& source, std::uint16_t port, const std::string& device, const std::string& token) {
  const int fd = connect_from(source.c_str(), port);
  if (upgrade(fd, device, token)) {
    held_links.push_back(fd);
    return true;
  }
  if (fd >= 0) ::close(fd);
  return false;
}

std::string held_count() {
  return std::to_string(std::count_if(held_links.begin(), held_links.end(), still_open)) + " held";
}

bool links_own_address(const Service& svc, NormalClient&, const Note& note) {
  int accepted = 0, refused = 0;
  for (int t = 0; t < 64; ++t) {
    for (int i = 0; i < 16; ++i) {
      const std::string token = "own-" + std::to_string(t);
      (open_link(kNormalAddress, svc.port, token + "-" + std::to_string(i), "tok-" + token) ? accepted : refused)++;
    }
  }
  note("64 tokens x 16 links from the normal client's address: " + std::to_string(accepted) + " accepted, " +
           std::to_string(refused) + " refused",
       accepted > 0);
  int newcomers = 0;
  for (int t = 0; t < 200; ++t) newcomers += open_link(kNormalAddress, svc.port, "once-" + std::to_string(t), "tok-once-" + std::to_string(t));
  note("then 200 tokens of one link each: " + std::to_string(newcomers) + " accepted; " + held_count(), newcomers == 200);
  return newcomers == 200;
}

bool links_past_address_share(const Service& svc, NormalClient&, const Note& note) {
  // 400 tokens of 16 would hold 6 400 links: well past the ceiling.
  int accepted = 0, refused = 0, tokens = 0;
  for (; tokens < 400; ++tokens) {
    const std::string token = "wide-" + std::to_string(tokens);
    for (int i = 0; i < 16; ++i) {
      (open_link(address(50, tokens / 64), svc.port, token + "-" + std::to_string(i), "tok-" + token) ? accepted : refused)++;
    }
  }
  note(std::to_string(tokens) + " tokens of 16 links from " + std::to_string((tokens + 63) / 64) + " addresses: " +
           std::to_string(accepted) + " accepted, " + std::to_string(refused) + " refused; " + held_count(),
       refused > 0);
  return refused > 0;
}

bool links_one_per_token(const Service& svc, NormalClient&, const Note& note) {
  int accepted = 0, refused = 0, tokens = 0;
  for (; refused < 100 && tokens < 6000; ++tokens) {
    const std::string token = "single-" + std::to_string(tokens);
    const std::string source = "127.0.60." + std::to_string(1 + tokens / 1000);
    (open_link(source, svc.port, token, "tok-" + token) ? accepted : refused)++;
  }
  note(std::to_string(tokens) + " tokens of one link each, 1 000 per address: " + std::to_string(accepted) + " accepted, " +
           std::to_string(refused) + " refused; " + held_count(),
       refused > 0);
  return refused > 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the flood's own sockets, and the service's
  ::setrlimit(RLIMIT_NOFILE, &files);

  const Attack attacks[] = {
      {"earlier floods", earlier_floods},
      {"repeated hellos", repeated_hellos},
      {"store filling", store_filling},
      {"inbox flood", inbox_flood},
      {"answers never read", unread_answers},
      {"requests never finished", unfinished_requests},
      {"new identities from the normal client's address", new_identities_own_address},
      {"new identities from 64 addresses", new_identities_many_addresses},
      {"the device table", device_table},
      {"accounts from the normal client's address", accounts_own_address, kRegistration,
       "32 new accounts per client address per hour"},
      {"accounts from 160 addresses", accounts_many_addresses, kRegistration, "4 096 accounts in all"},
      {"wrong keys from the normal client's address and 64 others", wrong_keys_own_address, kSignIn,
       "5 wrong keys a minute hold their address back, and the normal client shares it"},
      {"wrong keys from 64 other addresses", wrong_keys_elsewhere},
      {"links from the normal client's address", links_own_address},
      {"links past the address share", links_past_address_share},
      {"one link per token up to the ceiling", links_one_per_token, kLink,
       "at the ceiling of links no client gives up its only link"},
  };
  bool all = true;
  for (const Attack& attack : attacks) {
    Service svc = start_service();
    if (svc.pid <= 0 || svc.port == 0) {
      std::printf("%s: the service did not start\n", attack.name);
      return 1;
    }
    std::printf("== %s (service pid %d, resident at start %ld KiB)\n", attack.name, svc.pid, status_kib(svc.pid, "VmRSS"));
    NormalClient normal(svc.port);
    const auto note = [&](const std::string& what, bool ok) {
      std::printf("  %-100s %s (service %s, resident %ld KiB)\n", what.c_str(), ok ? "ok" : "FAILED",
                  alive(svc.pid) ? "up" : "DOWN", status_kib(svc.pid, "VmRSS"));
    };
    const bool steps = attack.run(svc, normal, note);
    const bool up_after_attack = alive(svc.pid);
    const bool offer = up_after_attack && normal.offer_through();
    const bool chat = up_after_attack && normal.chat_through();
    const bool signs_in = up_after_attack && normal.signs_in();
    const NormalClient::Fresh fresh = up_after_attack ? normal.fresh() : NormalClient::Fresh{};
    for (int fd : held_links) ::close(fd);
    held_links.clear();
    normal.stop();
    const long peak = status_kib(svc.pid, "VmHWM");
    const bool up = alive(svc.pid);
    const NormalClient::Latency polls = normal.latency();
    ::kill(svc.pid, SIGTERM);
    ::waitpid(svc.pid, nullptr, 0);
    const auto through = [](bool ok) { return ok ? "through" : "NOT through"; };
    const auto refused = [&](bool ok, unsigned which, const std::string& refusal) {
      if (ok) return std::string("through");
      return "NOT through (" + refusal + (attack.refused_by_design & which ? std::string(": ") + attack.why + ", as stated" : "") + ")";
    };
    std::printf("  service %s; peak resident %.1f MiB; normal poll median %.2f ms, p95 %.2f ms, max %.2f ms, %zu polls, "
                "%d failed; normal client: offer %s, chat line %s, sign-in %s\n",
                up ? "stayed up" : "DIED", peak / 1024.0, polls.median, polls.p95, polls.max, polls.polls, polls.failures,
                through(offer), through(chat),
                refused(signs_in, kSignIn, "429 rate_limited").c_str());
    std::printf("  fresh client: offer %s, chat line %s, registration %s, link %s\n", through(fresh.offer), through(fresh.chat),
                refused(fresh.registration, kRegistration, fresh.registration_refusal).c_str(),
                refused(fresh.link, kLink, fresh.link_refusal).c_str());
    const bool registration = fresh.registration || (attack.refused_by_design & kRegistration) != 0;
    const bool link = fresh.link || (attack.refused_by_design & kLink) != 0;
    const bool signs_in_as_stated = signs_in || (attack.refused_by_design & kSignIn) != 0;
    all = all && steps && up && offer && chat && signs_in_as_stated && fresh.offer && fresh.chat && registration && link &&
          polls.failures == 0 && peak < kPeakBound;
  }
  std::printf("%s\n", all ? "every attack: service up, peak resident under 512 MiB, every normal and fresh request served "
                            "but where a stated bound refuses it"
                          : "some attack was NOT withstood (see above)");
  return all ? 0 : 1;
}
