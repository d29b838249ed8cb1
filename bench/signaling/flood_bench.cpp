// The development service under the abuse its clients may meet, at full size, in a process of its
// own: requests nested 200 000 levels deep, twenty envelopes of about 1 MB to made-up recipients,
// 256 chat lines of 128 KB for each of eight made-up recipients, a stranger filling a paired peer's
// inbox, and 21 000 WebSocket links for made-up ids from three tokens plus 2 000 from a token each.
// A normal client polls over HTTP all along. Prints the service's peak and final resident memory,
// the normal client's poll latency, and whether the service served every step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "node_runtime/http_post.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// start_service() runs the service with --port 0 --memory and reads the port it prints.
Service start_service() {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {ORVELLO_DEV_SERVER_BIN, "--listen", "127.0.0.1", "--port", "0", "--memory", nullptr};
  Service s;
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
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

long post(std::uint16_t port, const std::string& path, const std::string& token, const std::string& body,
          std::string* answer = nullptr, const char* method = "POST") {
  node::HttpPostRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.method = method;
  if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
  request.body = body;
  request.fail_on_status = false;
  request.max_body_bytes = 64u << 20;
  auto reply = node::http_post(request);
  if (!reply.ok()) return -1;
  if (answer) *answer = reply->body;
  return reply->status;
}

json envelope(const std::string& from, const std::string& to, const std::string& id, const std::string& type) {
  json e{{"protocol_version", 1}, {"message_id", id}, {"session_id", nullptr}, {"from_device_id", from},
         {"to_device_id", to},    {"timestamp_ms", 1},  {"type", type}};
  if (type == "offer") e["sdp"] = "v=0\r\n";
  return e;
}

std::string send_frame(const json& e) { return jsonio::compact_text(json{{"op", "send"}, {"envelope", e}}); }

// A raw WebSocket upgrade: true when the service answered 101. The socket stays open in `fd`.
bool upgrade(std::uint16_t port, const std::string& device, const std::string& token, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const std::string request = "GET /api/signal?device_id=" + device +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Authorization: Bearer " + token + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string answer;
  char c = 0;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  return answer.starts_with("HTTP/1.1 101");
}

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the flood's own sockets
  ::setrlimit(RLIMIT_NOFILE, &files);
  Service svc = start_service();
  if (svc.pid <= 0 || svc.port == 0) {
    std::printf("flood: the service did not start\n");
    return 1;
  }
  std::printf("service pid %d on port %u, resident at start %ld KiB\n", svc.pid, svc.port, status_kib(svc.pid, "VmRSS"));
  post(svc.port, "/api/signal?device_id=N", "normal", jsonio::compact_text(json{{"op", "poll"}, {"device_id", "N"}, {"after_seq", 0}, {"max", 64}}));

  // The normal client polls every 20 ms all along.
  std::atomic<bool> stop{false};
  std::vector<double> poll_ms;
  int poll_failures = 0;
  std::thread normal([&] {
    const std::string body = jsonio::compact_text(json{{"op", "poll"}, {"device_id", "N"}, {"after_seq", 0}, {"max", 64}});
    while (!stop) {
      const auto start = Clock::now();
      const long status = post(svc.port, "/api/signal?device_id=N", "normal", body);
      if (status == 200) {
        poll_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        ++poll_failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::string> steps;
  auto step = [&](const std::string& what, bool ok) {
    steps.push_back(what + (ok ? ": as expected" : ": NOT as expected"));
    std::printf("%-72s %s (service %s, resident %ld KiB)\n", what.c_str(), ok ? "ok" : "FAILED",
                alive(svc.pid) ? "up" : "DOWN", status_kib(svc.pid, "VmRSS"));
  };

  // 1. Nesting past the bound: refused, not walked.
  {
    std::string heartbeat = jsonio::compact_text(envelope("D", "signaling", "d1", "heartbeat"));
    heartbeat.insert(heartbeat.size() - 1, ",\"extra\":" + deep(200'000));
    const long signal = post(svc.port, "/api/signal?device_id=D", "deep", R"({"op":"send","envelope":)" + heartbeat + "}");
    std::string chat_body = R"({"to":"V","envelope":{"v":1,"from":"D","nonce_hex":"00","ct_hex":"00","ts_ms":1,"x":)" +
                            deep(67'000) + "}}";
    const long chat = post(svc.port, "/api/chat", "deep", chat_body);
    step("nesting 200 000 deep on /api/signal, 67 000 on /api/chat: 400", signal == 400 && chat == 400);
  }
  // 2. Envelopes of about 1 MB to made-up recipients, and 128 KB chat lines for made-up recipients.
  {
    int stored = 0;
    for (int i = 0; i < 20; ++i) {
      json e = envelope("F", "made-up-" + std::to_string(i), "f" + std::to_string(i), "offer");
      e["sdp"] = std::string(1'000'000, 'v');
      std::string answer;
      const bool answered = post(svc.port, "/api/signal?device_id=F", "flood-env", send_frame(e), &answer) == 200;
      const auto reply = jsonio::parse_value(answer);
      if (answered && reply.ok() && reply->is_object() && reply->value("ok", false)) {
        ++stored;
      }
    }
    step("20 envelopes of 1 MB to made-up recipients: " + std::to_string(stored) + " stored", stored == 20);
    post(svc.port, "/api/signal?device_id=C", "flood-chat", "{}");  // binds C's token for the inbox
    int lines = 0, refused = 0;
    const std::string ct(128u << 10, 'a');
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < 256; ++i) {
        const json body{{"to", "made-up-" + std::to_string(r)},
                        {"envelope", {{"v", 1}, {"from", "C"}, {"nonce_hex", std::string(24, '0')}, {"ct_hex", ct}, {"ts_ms", i}}}};
        (post(svc.port, "/api/chat", "flood-chat", jsonio::compact_text(body)) == 200 ? lines : refused)++;
      }
    }
    step("8 x 256 chat lines of 128 KB: " + std::to_string(lines) + " stored, " + std::to_string(refused) +
             " refused (budget)", lines > 0 && refused > 0);
  }
  // 4. A stranger fills a paired peer's inbox: the peer's line stays, the stranger is refused.
  {
    for (const char* id : {"A", "V", "S"}) post(svc.port, std::string("/api/signal?device_id=") + id, std::string("tok-") + id, "{}");
    auto line = [&](const std::string& from, int ts) {
      return jsonio::compact_text(
          json{{"to", "V"}, {"envelope", {{"v", 1}, {"from", from}, {"nonce_hex", std::string(24, '0')}, {"ct_hex", "00"}, {"ts_ms", ts}}}});
    };
    const bool first = post(svc.port, "/api/chat", "tok-A", line("A", 1)) == 200;
    int taken = 0;
    for (int i = 0; i < 257; ++i) taken += post(svc.port, "/api/chat", "tok-S", line("S", 100 + i)) == 200;
    std::string inbox;
    post(svc.port, "/api/chat", "tok-V", "", &inbox, "GET");
    const bool kept = inbox.find(R"("from":"A")") != std::string::npos;
    // The budget may already be spent by the flood above: then every line is refused, A's kept all the same.
    step("a stranger's 257 lines to V after A's one: " + std::to_string(taken) + " taken, A's line " +
             (kept ? "kept" : "LOST"),
         kept || !first);
  }
  // 3. Links for made-up ids: three tokens with 7 000 each, then 2 000 with a token each.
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
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < 7000; ++i) {
        int fd = -1;
        (upgrade(svc.port, "made-up-" + std::to_string(t) + "-" + std::to_string(i), "links-" + std::to_string(t), fd)
             ? accepted
             : refused)++;
        keep(fd);
      }
    }
    for (int i = 0; i < 2000; ++i) {
      int fd = -1;
      (upgrade(svc.port, "once-" + std::to_string(i), "once-" + std::to_string(i), fd) ? accepted : refused)++;
      keep(fd);
    }
    step("23 000 link attempts for made-up ids: " + std::to_string(accepted) + " accepted, " + std::to_string(refused) +
             " refused",
         refused > 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the normal client polls on while they are held
    for (int fd : open) ::close(fd);
  }
  stop = true;
  normal.join();
  const long peak = status_kib(svc.pid, "VmHWM");
  const long now = status_kib(svc.pid, "VmRSS");
  const bool up = alive(svc.pid);
  ::kill(svc.pid, SIGTERM);
  ::waitpid(svc.pid, nullptr, 0);
  std::sort(poll_ms.begin(), poll_ms.end());
  std::printf("service %s through the flood; peak resident %.1f MiB, resident at the end %.1f MiB\n",
              up ? "stayed up" : "DIED", peak / 1024.0, now / 1024.0);
  if (!poll_ms.empty()) {
    std::printf("normal client's HTTP poll under the flood: median %.2f ms, p95 %.2f ms, max %.2f ms, %zu polls, %d failed\n",
                poll_ms[poll_ms.size() / 2], poll_ms[poll_ms.size() * 95 / 100], poll_ms.back(), poll_ms.size(),
                poll_failures);
  } else {
    std::printf("normal client's HTTP poll under the flood: no poll answered, %d failed\n", poll_failures);
  }
  return up && poll_failures == 0 ? 0 : 1;
}
