/*
 * Runs a program with pipes on its standard input and output and exchanges newline-ended JSON
 * objects with it. fill() appends raw bytes to buffer_ and line() cuts one complete line from it;
 * next() wraps the two in a wait with a deadline, while take() leaves the waiting to the caller's
 * own poll. Failures on the pipes and malformed lines surface as exceptions that carry the peer's
 * name.
 */
#include "child_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace interop {

ChildPeer::ChildPeer(std::string name, const std::vector<std::string>& argv, const std::string& dir)
    : name_(std::move(name)) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // the end of input from it. The dup2() copies lack the flag and survive the exec.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  // The list is built before the fork because allocating memory in the child is not
  // async-signal-safe.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {  // only async-signal-safe calls until exec
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    // Both stacks' threads run favoured, as this system's transport workers ask for themselves, so a
    // busy machine weighs on either side alike (where the process may; else all run as they are).
    (void)::setpriority(PRIO_PROCESS, 0, kPeerNice);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  ::signal(SIGPIPE, SIG_IGN);  // a peer that ended shows as a failed write
}

ChildPeer::~ChildPeer() {
  // Closing the input first lets a peer that reads to its end finish by itself before the 5 s
  // limit.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The output stays open until the child is gone, so its last writes do not hit a closed pipe.
  if (out_ >= 0) ::close(out_);
}

void ChildPeer::send(const nlohmann::json& op) {
  const std::string text = op.dump() + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(name_ + ": peer's input closed");
    // A pipe may accept part of the text, so the next write goes on from here.
    at += static_cast<std::size_t>(n);
  }
}

bool ChildPeer::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<nlohmann::json> ChildPeer::line() {
  const auto end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  const std::string text = buffer_.substr(0, end);
  // Later lines, or the start of an unfinished one, stay buffered for the next call.
  buffer_.erase(0, end + 1);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error(name_ + " wrote: " + text);
  return parsed;
}

std::optional<nlohmann::json> ChildPeer::take(bool read_first) {
  if (read_first && !fill()) throw std::runtime_error(name_ + " ended");
  return line();
}

std::optional<nlohmann::json> ChildPeer::next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines come first, even past the deadline: their bytes have left the pipe, so poll()
    // would not report them.
    if (auto l = line()) return l;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again and rechecks the deadline, at most 100 ms
    // later.
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    if (!fill()) throw std::runtime_error(name_ + " ended");
  }
}

nlohmann::json wait_for(ChildPeer& peer, const std::string& ev, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto e = peer.next(deadline);
    if (!e) throw std::runtime_error(peer.name() + ": no \"" + ev + "\" in time");
    const std::string kind = e->value("ev", "");
    // This test precedes the match, so an "error" event throws whatever kind is awaited.
    if (kind == "error") throw std::runtime_error(peer.name() + ": " + e->value("text", ""));
    if (kind == ev) return *e;
  }
}

}  // namespace interop
