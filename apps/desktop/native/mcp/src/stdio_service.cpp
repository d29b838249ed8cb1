#include "mcp/stdio_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "base/named_mutex.hpp"
#include "base/thread.hpp"
#include "mcp/bridge.hpp"

namespace mcp {
namespace {

constexpr std::string_view kPrefix = "[mcp] ";
constexpr std::size_t kReadChunk = 64 * 1024;

// waits for the descriptor when it was handed over in non-blocking mode.
void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Lines from a descriptor, without their line ends ("\n", or "\r\n").
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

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

 private:
  void fill() {
    char chunk[kReadChunk];
    while (true) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) {
        ended_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd_, POLLIN);
        continue;
      }
      error_ = std::strerror(errno);
      ended_ = true;
      return;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool discarding_ = false;
  bool ended_ = false;
  std::string error_;
};

// write_line() writes the whole line and its line end; the error text when it cannot.
std::optional<std::string> write_line(int fd, std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLOUT);
      continue;
    }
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
    return std::string(std::strerror(err));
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

}  // namespace

ServerIdentity orvello_identity() { return {"orvello", ORVELLO_VERSION}; }

void serve_stdio(ToolHost& tools, shell::McpStdio stdio) {
  block_sigpipe();
  McpSession session(tools, orvello_identity());
  LineReader reader(stdio.input_fd);
  while (session.phase() != McpSession::Phase::Ended) {
    LineReader::Next next = reader.next();
    if (next.kind == LineReader::Kind::End) {
      if (auto failure = session.end_of_input()) base::diag(kPrefix, "server error: " + *failure);
      break;
    }
    const bool setting_up = session.phase() == McpSession::Phase::SettingUp;
    std::optional<std::string> answer =
        next.kind == LineReader::Kind::TooLong
            ? session.refuse_line("message longer than " + std::to_string(kMaxLineBytes) + " bytes")
            : session.handle_line(next.line);
    if (answer) {
      if (auto failed = write_line(stdio.output_fd, std::move(*answer))) {
        if (setting_up) base::diag(kPrefix, "server error: Send message error " + *failed + ", when sending an answer");
        break;
      }
    }
    if (setting_up) {
      if (session.phase() == McpSession::Phase::Serving) base::diag(kPrefix, "stdio server running");
      if (session.setup_failure()) base::diag(kPrefix, "server error: " + *session.setup_failure());
    }
  }
  release(stdio.input_fd);
  release(stdio.output_fd);
}

void mcp_bridge_main(shell::AppHandle app, shell::McpStdio stdio) {
  McpBridge bridge(std::move(app));
  serve_stdio(bridge, stdio);
}

void spawn_mcp_bridge(const shell::AppHandle& app, shell::McpStdio stdio) {
  try {
    std::jthread thread = base::spawn_named("mcp-bridge", [app, stdio] { mcp_bridge_main(app, stdio); });
    // Detached by design: the service lives as long as its client, and the process ending ends it.
    thread.detach();
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn mcp bridge");
  }
}

}  // namespace mcp
