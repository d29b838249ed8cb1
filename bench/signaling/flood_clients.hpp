// The flood bench's pieces below its attacks: the service in a process of its own under the
// address-space cap, plain HTTP clients from chosen loopback addresses (one request at a time, or many
// per write as a pipelining client sends them), and the request bodies the attacks and the normal
// client send.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "raw_client.hpp"

namespace flood {

using dev_server::testing::connect_from;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kNormalAddress = "127.0.0.1";
inline constexpr const char* kAttackerAddress = "127.0.0.2";
inline constexpr std::size_t kClientInboxReply = 8u << 20;  // the application reads inbox answers up to this
// The service's address space, as `prlimit --as=536870912` sets it: the most the README says it takes.
inline constexpr rlim_t kServiceAddressSpace = rlim_t{512} << 20;
// An attack passes where the service's address space stayed this far below the cap: one that came
// nearer may have been refused memory it asked for.
inline constexpr long kPeakSpaceBound = (512 - 16) * 1024;  // KiB

struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// start_service() runs the service with --port 0 --memory under the address-space cap and reads the
// port it prints.
inline Service start_service() {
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

// status_kib() is a "VmHWM", "VmRSS" or "VmPeak" figure of the process, in KiB; 0 when it is gone.
inline long status_kib(pid_t pid, const std::string& key) {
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

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

inline bool send_all(int fd, std::string_view bytes) {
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

// http_request_text(): one HTTP/1.1 request as it goes on the wire (kept alive).
inline std::string http_request_text(const std::string& method, const std::string& target, const std::string& token,
                                     const std::string& body) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

// AnswerReader: the answers of a kept-alive connection, one after the other, from what arrives.
class AnswerReader {
 public:
  // next() reads the next answer; none (status -1) when the connection ended first. An answer whose body
  // is longer than `max_body` is given up (status 0) and the connection is to be dropped.
  Reply next(int fd, std::size_t max_body, bool& closes) {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd)) return {};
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
    closes = head.find("Connection: close") != std::string::npos;
    if (length > max_body) {
      closes = true;
      return Reply{0, {}};
    }
    while (buffer_.size() < length) {
      if (!fill(fd)) return {};
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  void clear() { buffer_.clear(); }

 private:
  bool fill(int fd) {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string buffer_;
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
      if (send_all(fd_, http_request_text(method, target, token, body))) {
        bool closes = false;
        Reply reply = reader_.next(fd_, max_body, closes);
        if (closes) drop();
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
    reader_.clear();
  }

  const char* source_;
  std::uint16_t port_;
  int fd_ = -1;
  AnswerReader reader_;
};

// What a flood at full speed got: requests sent, and the answers by status (-1: none came).
struct FloodResult {
  long sent = 0;
  std::map<long, long> statuses;
  std::string text() const {
    std::string out = std::to_string(sent) + " requests";
    for (const auto& [status, count] : statuses) {
      out += ", " + std::to_string(count) + " " + (status < 0 ? std::string("unanswered") : "x " + std::to_string(status));
    }
    return out;
  }
  long count(long status) const {
    auto it = statuses.find(status);
    return it == statuses.end() ? 0 : it->second;
  }
};

// pipelined_flood(): `connections` kept-alive connections (the i-th from `source(i)`) each write
// `batch` requests at a time, as fast as the service takes them, for `length`; a reader per connection
// takes the answers (a connection keeps at most two batches unanswered). `request(n)` makes the n-th
// request's bytes; with `most`, the flood ends after that many. A connection that the service closes
// is made again.
inline FloodResult pipelined_flood(std::uint16_t port, int connections, const std::function<std::string(int)>& source,
                                   std::chrono::milliseconds length, int batch,
                                   const std::function<std::string(long)>& request, long most = -1) {
  std::atomic<long> next{0};
  std::mutex mutex;
  FloodResult result;
  const auto deadline = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = source(c);
      const auto more = [&] { return Clock::now() < deadline && (most < 0 || next < most); };
      while (more()) {
        const int fd = connect_from(from.c_str(), port);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::atomic<long> due{0};  // requests written and not answered yet
        std::atomic<bool> ended{false};
        std::map<long, long> statuses;
        std::thread reader([&] {
          AnswerReader answers;
          for (;;) {
            bool closes = false;
            const Reply reply = answers.next(fd, 64u << 20, closes);
            if (reply.status < 0) break;
            ++statuses[reply.status];
            --due;
            if (closes) break;
          }
          ended = true;
        });
        long written = 0;
        while (more() && !ended) {
          if (due > 2 * batch) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          std::string bytes;
          int count = 0;
          for (; count < batch; ++count) {
            const long n = next++;
            if (most >= 0 && n >= most) break;
            bytes += request(n);
          }
          due += count;
          if (!send_all(fd, bytes)) break;
          written += count;
        }
        // The answers still due come in before the connection goes (for at most 10 s).
        const auto wait = Clock::now() + std::chrono::seconds(10);
        while (due > 0 && !ended && Clock::now() < wait) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
        std::lock_guard lock(mutex);
        result.sent += written;
        long answered = 0;
        for (const auto& [status, count] : statuses) {
          result.statuses[status] += count;
          answered += count;
        }
        if (written > answered) result.statuses[-1] += written - answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return result;
}

inline json envelope(const std::string& from, const std::string& to, const std::string& id, const std::string& type) {
  json e{{"protocol_version", 1}, {"message_id", id}, {"session_id", nullptr}, {"from_device_id", from},
         {"to_device_id", to},    {"timestamp_ms", 1},  {"type", type}};
  if (type == "offer") e["sdp"] = "v=0\r\n";
  return e;
}

inline std::string send_frame(const json& e) { return jsonio::compact_text(json{{"op", "send"}, {"envelope", e}}); }

inline std::string poll_frame(const std::string& device, std::uint64_t after = 0) {
  return jsonio::compact_text(json{{"op", "poll"}, {"device_id", device}, {"after_seq", after}, {"max", 64}});
}

inline std::string signal_target(const std::string& device) { return "/api/signal?device_id=" + device; }

inline bool reply_ok(const Reply& reply) {
  if (reply.status != 200) return false;
  const auto parsed = jsonio::parse_value(reply.body);
  return parsed.ok() && parsed->is_object() && parsed->value("ok", false);
}

inline std::string chat_line(const std::string& to, const std::string& from, std::uint64_t ts, std::size_t ct_bytes) {
  return jsonio::compact_text(json{{"to", to},
                                   {"envelope", {{"v", 1}, {"from", from}, {"nonce_hex", std::string(24, '0')},
                                                 {"ct_hex", std::string(ct_bytes, 'a')}, {"ts_ms", ts}}}});
}

// upgrade(): an open WebSocket upgrade from a source address: true when the service answered 101.
inline bool upgrade(int fd, const std::string& device, const std::string& token) {
  if (fd < 0 || !send_all(fd, dev_server::testing::signal_upgrade_request(device, token))) return false;
  std::string answer;
  char c = 0;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  return answer.starts_with("HTTP/1.1 101");
}

inline std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Account requests: the key material of a registration (any well-formed values) and the bodies.
inline json account_body(const std::string& action, const std::string& name) {
  json body{{"protocol_version", 1}, {"action", action}, {"username", name}, {"auth_key", std::string(64, '1')}};
  if (action == "register") {
    body.update(json{{"auth_salt_hex", std::string(32, '2')}, {"wrap_salt_hex", std::string(32, '3')},
                     {"wrapped_dek_hex", std::string(96, '4')}, {"dek_nonce_hex", std::string(24, '5')}});
  }
  return body;
}

inline std::string wrong_login(const std::string& name) {
  json body = account_body("login", name);
  body["auth_key"] = std::string(64, '9');
  return jsonio::compact_text(body);
}

inline std::string roster_put(std::size_t hex_bytes, std::uint64_t base_version = 0) {
  return jsonio::compact_text(json{{"protocol_version", 1}, {"action", "roster_put"}, {"ciphertext_hex", std::string(hex_bytes, 'a')},
                                   {"nonce_hex", std::string(24, '0')}, {"base_version", base_version}});
}

inline std::string error_of(const Reply& reply) {
  const auto parsed = jsonio::parse_value(reply.body);
  if (reply.status < 0) return "no answer";
  std::string error = parsed.ok() && parsed->is_object() ? parsed->value("error", "") : "";
  return std::to_string(reply.status) + (error.empty() ? "" : " " + error);
}

// read_server_text(): the next text message the service sends on a link, within `limit`; "" when none.
inline std::string read_server_text(int fd, std::chrono::milliseconds limit) {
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
inline bool still_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// address(): the i-th loopback address of a block of its own: 127.0.<block>.<1..250>, going on into the
// next blocks.
inline std::string address(int block, int i) {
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

}  // namespace flood
