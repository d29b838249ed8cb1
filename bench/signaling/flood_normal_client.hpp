// The flood bench's normal client, on 127.0.0.1 as every local client is: throughout an attack its
// device normal-n polls every 20 ms, and every 250 ms the account "normal" signs in, normal-a sends a
// small offer to normal-b and a chat line to normal-v0 (normal-v1 after 200 lines, ...), which read
// them back as the clients read them
// (the inbox in pages of at most 8 MiB, as the application reads it). Its fresh() side is a client the
// service has not met yet, on the same address.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flood_clients.hpp"

namespace flood {

// What one kind of request of the normal client got throughout an attack.
struct Tally {
  long tries = 0, answered = 0;
  std::vector<double> ms;  // the answered ones' times
  std::map<std::string, long> refusals;  // what the others got, by what it was
  std::string text(const char* what) const {
    std::string out = std::string(what) + " " + std::to_string(answered) + "/" + std::to_string(tries);
    if (!ms.empty()) {
      std::vector<double> sorted = ms;
      std::sort(sorted.begin(), sorted.end());
      char figures[96];
      std::snprintf(figures, sizeof figures, " (median %.1f ms, p95 %.1f, max %.1f)", sorted[sorted.size() / 2],
                    sorted[sorted.size() * 95 / 100], sorted.back());
      out += figures;
    }
    for (const auto& [refusal, times] : refusals) out += " [" + std::to_string(times) + " x " + refusal + "]";
    return out;
  }
  bool all() const { return tries > 0 && answered == tries; }
};

class NormalClient {
 public:
  explicit NormalClient(std::uint16_t port) : port_(port), http_(kNormalAddress, port) {
    for (const char* id : {"normal-n", "normal-a", "normal-b", "normal-v"}) {
      http_.request("POST", signal_target(id), std::string("tok-") + id, "{}");  // binds the token
    }
    // As the application does, the new account saves its computer list at once.
    const Reply registered = http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", "normal")));
    const auto parsed = jsonio::parse_value(registered.body);
    const std::string session = parsed.ok() && parsed->is_object() ? parsed->value("session_token", "") : "";
    registered_ = registered.status == 200 &&
                  http_.request("POST", "/api/account", session, roster_put(64)).status == 200;
    poller_ = std::thread([this] { poll_loop(); });
    cycler_ = std::thread([this] { cycle_loop(); });
  }
  ~NormalClient() { stop(); }

  // stop() ends the polls and cycles of the attack's time.
  void stop() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    if (cycler_.joinable()) cycler_.join();
  }

  // offer_through(): a small offer from `from` is taken and reaches the poll of `to`.
  bool offer_through(const std::string& from = "normal-a", const std::string& to = "normal-b") {
    std::lock_guard lock(http_mutex_);
    const std::string id = from + "-ctrl-" + std::to_string(++offers_);
    const Reply sent = http_.request("POST", signal_target(from), "tok-" + from, send_frame(envelope(from, to, id, "offer")));
    if (!reply_ok(sent)) return refused("send: " + error_of(sent));
    std::uint64_t& seq = seqs_[to];
    const Reply answer = http_.request("POST", signal_target(to), "tok-" + to, poll_frame(to, seq));
    const auto parsed = jsonio::parse_value(answer.body);
    if (answer.status != 200 || !parsed.ok() || !parsed->contains("envelopes")) return refused("poll: " + error_of(answer));
    bool found = false;
    for (const json& element : (*parsed)["envelopes"]) {
      seq = std::max<std::uint64_t>(seq, element.value("seq", std::uint64_t{0}));
      found = found || element["envelope"].value("message_id", "") == id;
    }
    return found || refused("poll: not there");
  }

  // post_line(): `from` posts a small line to `to`; its ts_ms, or none when refused.
  std::optional<std::uint64_t> post_line(const std::string& from = "normal-a", const std::string& to = "normal-v") {
    std::lock_guard lock(http_mutex_);
    const std::uint64_t ts = 1'700'000'000'000 + ++lines_;
    const Reply reply = http_.request("POST", "/api/chat", "tok-" + from, chat_line(to, from, ts, 64));
    if (reply.status != 200) {
      refused("post: " + error_of(reply));
      return std::nullopt;
    }
    return ts;
  }

  // inbox_holds(): the inbox of `reader`, read in pages of at most 8 MiB (following "next" where the
  // service gives it), holds the line of `from` of that time.
  bool inbox_holds(std::uint64_t ts, const std::string& reader = "normal-v", const std::string& from = "normal-a") {
    std::lock_guard lock(http_mutex_);
    std::string cursor;
    for (int page = 0; page < 64; ++page) {
      const std::string target = cursor.empty() ? "/api/chat" : "/api/chat?after=" + cursor;
      const Reply reply = http_.request("GET", target, "tok-" + reader, "", kClientInboxReply);
      const auto parsed = jsonio::parse_value(reply.body);
      if (reply.status != 200 || !parsed.ok() || !parsed->is_object()) return refused("read: " + error_of(reply));
      for (const json& e : (*parsed)["envelopes"]) {
        if (e.value("from", "") == from && e.value("ts_ms", std::uint64_t{0}) == ts) return true;
      }
      auto next = parsed->find("next");
      if (next == parsed->end() || !next->is_string()) return refused("read: not there");
      cursor = next->get<std::string>();
    }
    return refused("read: not in 64 pages");
  }

  // The reader of the cycles' latest lines (after stop()).
  const std::string& reader() const { return reader_; }

  bool chat_through(const std::string& from = "normal-a", const std::string& to = "normal-v") {
    const auto ts = post_line(from, to);
    return ts && inbox_holds(*ts, to, from);
  }

  // signs_in(): the account registered before the attack signs in with its key.
  bool signs_in() {
    std::lock_guard lock(http_mutex_);
    if (!registered_) return refused("not registered");
    const Reply reply = http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("login", "normal")));
    return reply.status == 200 || refused(error_of(reply));
  }

  // What a client the service meets only now gets through (its devices, tokens and name are new).
  struct Fresh {
    bool offer = false, chat = false, registration = false, link = false;
    std::string registration_refusal, link_refusal;
  };
  Fresh fresh() {
    Fresh out;
    out.offer = offer_through("fresh-a", "fresh-b");
    {
      std::lock_guard lock(http_mutex_);
      for (const char* id : {"fresh-c", "fresh-w"}) http_.request("POST", signal_target(id), std::string("tok-") + id, "{}");
    }
    out.chat = chat_through("fresh-c", "fresh-w");
    {
      std::lock_guard lock(http_mutex_);
      const Reply registered = http_.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", "fresh-user")));
      out.registration = registered.status == 200;
      if (!out.registration) out.registration_refusal = error_of(registered);
    }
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

  // What the normal client got throughout the attack (after stop()).
  struct Throughout {
    Tally polls, sign_ins, offers, lines;
  };
  Throughout throughout() {
    std::lock_guard lock(tally_mutex_);
    return throughout_;
  }

 private:
  void poll_loop() {
    HttpClient http(kNormalAddress, port_);
    const std::string body = poll_frame("normal-n");
    while (!stop_) {
      const auto start = Clock::now();
      const Reply reply = http.request("POST", signal_target("normal-n"), "tok-normal-n", body);
      count(throughout_.polls, reply.status == 200, start, reply.status == 200 ? "" : error_of(reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void cycle_loop() {
    while (!stop_) {
      auto start = Clock::now();
      bool ok = signs_in();
      count(throughout_.sign_ins, ok, start, ok ? "" : last_refusal());
      start = Clock::now();
      ok = offer_through();
      count(throughout_.offers, ok, start, ok ? "" : last_refusal());
      // A line to a reader of its own every 200 cycles: a sender holds at most 256 lines in one inbox.
      if (cycles_ % 200 == 0) {
        reader_ = "normal-v" + std::to_string(cycles_ / 200);
        std::lock_guard lock(http_mutex_);
        http_.request("POST", signal_target(reader_), "tok-" + reader_, "{}");
      }
      ++cycles_;
      start = Clock::now();
      ok = chat_through("normal-a", reader_);
      count(throughout_.lines, ok, start, ok ? "" : last_refusal());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // refused() notes what a request got that was not what it wanted (false); last_refusal() says it.
  bool refused(std::string what) {
    last_refusal_ = std::move(what);
    return false;
  }
  std::string last_refusal() {
    std::lock_guard lock(http_mutex_);
    return last_refusal_;
  }

  void count(Tally& tally, bool answered, Clock::time_point start, const std::string& refusal) {
    std::lock_guard lock(tally_mutex_);
    ++tally.tries;
    if (!answered) {
      ++tally.refusals[refusal];
      return;
    }
    ++tally.answered;
    tally.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  std::uint16_t port_;
  std::mutex http_mutex_;
  HttpClient http_;  // guarded by http_mutex_: the cycles' and, after them, the main thread's
  bool registered_ = false;
  std::map<std::string, std::uint64_t> seqs_;  // each recipient's poll cursor; guarded by http_mutex_
  std::string last_refusal_;                   // guarded by http_mutex_
  long cycles_ = 0;                            // the cycle thread's
  std::string reader_;
  int offers_ = 0;
  std::uint64_t lines_ = 0;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  std::thread cycler_;
  std::mutex tally_mutex_;
  Throughout throughout_;  // guarded by tally_mutex_
};

}  // namespace flood
