#include "mcp/stdio_service.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "base/named_mutex.hpp"
#include "mcp/bridge.hpp"

namespace mcp {
namespace {

constexpr std::string_view kPrefix = "[mcp] ";
constexpr std::size_t kReadChunk = 64 * 1024;

// The service's stop signal as a descriptor that poll() can wait on beside the client's: an eventfd
// that becomes readable once stop is requested. Without a stop token it never does.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(std::in_place, std::move(stop), [this] { raise(); }) {
    if (fd_ < 0) base::broken_invariant("mcp stop signal");
  }
  ~StopSignal() {
    on_stop_.reset();  // no raise() after the descriptor is gone
    ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // wait_for() waits until `fd` is ready for `events` (true) or stop is requested (false).
  bool wait_for(int fd, short events) const {
    pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
    while (true) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN) != 0) return false;
      // An error or hang-up on the client's descriptor counts as ready: the read or write says which.
      if (p[0].revents != 0) return true;
    }
  }

 private:
  void raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Lines from a descriptor, without their line ends ("\n", or "\r\n").
class LineReader {
 public:
  LineReader(int fd, const StopSignal& stop) : fd_(fd), stop_(stop) {}

  // End: the input ended, failed (error()) or stop was requested (stopped()).
  enum class Kind { Line, TooLong, End };
  struct Next {
    Kind kind;
    std::string line;
  };

  Next next() {
    while (true) {
      if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (discarding_) {
          discarding_ = false;
          return {Kind::TooLong, {}};
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {Kind::Line, std::move(line)};
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxLineBytes) {
        // Keep nothing of an over-long line; answer it once its end arrives.
        discarding_ = true;
        buffer_.clear();
        scanned_ = 0;
      }
      if (ended_) {
        if (discarding_) {
          discarding_ = false;
          return {Kind::TooLong, {}};
        }
        if (buffer_.empty()) return {Kind::End, {}};
        std::string last = std::move(buffer_);  // a last line without its line end still counts
        buffer_.clear();
        if (last.back() == '\r') last.pop_back();
        return {Kind::Line, std::move(last)};
      }
      fill();
    }
  }

  // error() is the read error that ended the input, if one did.
  const std::string& error() const { return error_; }
  // stopped() is true once the service was asked to stop while waiting for input.
  bool stopped() const { return stopped_; }

 private:
  void fill() {
    char chunk[kReadChunk];
    while (true) {
      // Wait before reading, so that a stop request ends a wait for a client that sends nothing.
      if (!stop_.wait_for(fd_, POLLIN)) {
        stopped_ = true;
        ended_ = true;
        return;
      }
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) {
        ended_ = true;
        return;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      error_ = std::strerror(errno);
      ended_ = true;
      return;
    }
  }

  int fd_;
  const StopSignal& stop_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool discarding_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::string error_;
};

// What write_line() ran into: nothing, the stop request, or the write error's text.
struct WriteFailure {
  bool stopped = false;
  std::string error;
};

// write_line() writes the whole line and its line end. It writes at most PIPE_BUF bytes at a time, each
// after poll() found room, so that a client that stops reading holds the service only until stop is
// requested.
std::optional<WriteFailure> write_line(int fd, std::string line, const StopSignal& stop) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    if (!stop.wait_for(fd, POLLOUT)) return WriteFailure{true, {}};
    const ssize_t n = ::write(fd, line.data() + done, std::min<std::size_t>(line.size() - done, PIPE_BUF));
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int err = errno;
    if (err == EPIPE) {
      // The SIGPIPE this write raised is pending on this thread (blocked): take it.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    return WriteFailure{false, std::strerror(err)};
  }
  return std::nullopt;
}

void release(int fd) {
  if (fd > 2) {
    ::close(fd);
    return;
  }
  // Keep the standard descriptors taken, so that nothing opened later lands on them.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, fd);
  ::close(null_fd);
}

void block_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

// The answer to one line read whole, or to one cut off for being too long.
std::optional<std::string> answer_to(McpSession& session, const LineReader::Next& next) {
  if (next.kind == LineReader::Kind::TooLong) {
    return session.refuse_line("message longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  return session.handle_line(next.line);
}

// What set-up came to after a line read during it.
void report_setup(const McpSession& session) {
  if (session.phase() == McpSession::Phase::Serving) base::diag(kPrefix, "stdio server running");
  if (session.setup_failure()) base::diag(kPrefix, "server error: " + *session.setup_failure());
}

}  // namespace

ServerIdentity orvello_identity() { return {"orvello", ORVELLO_VERSION}; }

void serve_stdio(ToolHost& tools, app_core::McpStdio stdio, std::stop_token stop) {
  block_sigpipe();
  const StopSignal stop_signal(std::move(stop));
  McpSession session(tools, orvello_identity());
  LineReader reader(stdio.input_fd, stop_signal);
  while (session.phase() != McpSession::Phase::Ended) {
    LineReader::Next next = reader.next();
    if (next.kind == LineReader::Kind::End) {
      // A stop is the application ending, not the client: nothing to report.
      if (reader.stopped()) break;
      if (auto failure = session.end_of_input()) base::diag(kPrefix, "server error: " + *failure);
      break;
    }
    const bool setting_up = session.phase() == McpSession::Phase::SettingUp;
    std::optional<WriteFailure> failed;
    if (auto answer = answer_to(session, next)) failed = write_line(stdio.output_fd, std::move(*answer), stop_signal);
    if (failed) {
      if (setting_up && !failed->stopped) {
        base::diag(kPrefix, "server error: Send message error " + failed->error + ", when sending an answer");
      }
      break;
    }
    if (setting_up) report_setup(session);
  }
  release(stdio.input_fd);
  release(stdio.output_fd);
}

void mcp_bridge_main(app_core::AppHandle app, app_core::McpStdio stdio, std::stop_token stop) {
  McpBridge bridge(std::move(app));
  serve_stdio(bridge, stdio, std::move(stop));
}

app_core::OwnedThread start_mcp_bridge(const app_core::AppHandle& app, app_core::McpStdio stdio) {
  try {
    return app_core::spawn_owned("mcp-bridge",
                                 [app, stdio](std::stop_token stop) { mcp_bridge_main(app, stdio, std::move(stop)); });
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn mcp bridge");
  }
}

}  // namespace mcp
