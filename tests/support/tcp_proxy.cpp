#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "base/thread.hpp"

namespace testsupport {

namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;  // per direction, besides the sockets' own buffers

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// reset(): closes with an RST instead of a FIN, as a refusing host or middlebox does.
void reset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_nonblocking(fd);
  return fd;
}

// One direction of a relayed connection: what was read from `from` and not yet written to `to`.
struct Direction {
  std::string pending;
  bool eof = false;      // `from` has no more to send
  bool shut = false;     // the FIN has been passed on to `to`
};

struct Connection {
  int client = -1;
  int upstream = -1;
  Direction up;    // client -> upstream
  Direction down;  // upstream -> client
  bool dead = false;  // cut off by Drop: held open, never served again
  bool done = false;
};

}  // namespace

struct TcpProxy::State {
  int listener = -1;
  int wake = -1;  // eventfd: a mode change or the stop
  std::uint16_t target = 0;
  std::atomic<Mode> mode{Mode::Forward};
  std::atomic<std::uint64_t> accepted{0};
  std::list<Connection> connections;  // the relay thread's own

  ~State() {
    for (auto& c : connections) {
      if (c.client >= 0) ::close(c.client);
      if (c.upstream >= 0) ::close(c.upstream);
    }
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void accept_new() {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted.fetch_add(1);
      // The mode as it is now: one set before the peer connected applies to the connection, even
      // when it was set while this loop ran.
      const Mode m = mode.load();
      if (m == Mode::Refuse) {
        reset(fd);
        continue;
      }
      Connection c;
      c.client = fd;
      if (m == Mode::Drop) {
        c.dead = true;
      } else {
        c.upstream = connect_loopback(target);
        if (c.upstream < 0) {
          reset(fd);  // the service itself is not there
          continue;
        }
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections.push_back(std::move(c));
    }
  }

  // relay(): moves what it can of one direction; false when the connection must close.
  static bool read_into(int from, Direction& d) {
    char buf[16384];
    while (d.pending.size() < kBufferBytes && !d.eof) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0) {
        d.pending.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        d.eof = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return true;
      } else {
        return false;
      }
    }
    return true;
  }
  static bool write_out(int to, Direction& d) {
    while (!d.pending.empty()) {
      const ssize_t n = ::send(to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        d.pending.erase(0, static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return true;
      } else {
        return false;
      }
    }
    if (d.eof && !d.shut) {
      ::shutdown(to, SHUT_WR);
      d.shut = true;
    }
    return true;
  }

  void serve(Connection& c, short client_events, short upstream_events) {
    if (c.dead || c.done) return;
    const bool error = (client_events | upstream_events) & (POLLERR | POLLNVAL);
    bool ok = !error;
    if (ok && (client_events & (POLLIN | POLLHUP))) ok = read_into(c.client, c.up);
    if (ok && (upstream_events & (POLLIN | POLLHUP))) ok = read_into(c.upstream, c.down);
    if (ok) ok = write_out(c.upstream, c.up) && write_out(c.client, c.down);
    if (!ok) {
      reset(c.client);
      reset(c.upstream);
      c.client = c.upstream = -1;
      c.done = true;
      return;
    }
    if (c.up.shut && c.down.shut) {
      ::close(c.client);
      ::close(c.upstream);
      c.client = c.upstream = -1;
      c.done = true;
    }
  }

  void enter(Mode m) {
    for (auto& c : connections) {
      if (c.done) continue;
      if (m == Mode::Refuse) {
        reset(c.client);
        reset(c.upstream);
        c.client = c.upstream = -1;
        c.done = true;
      } else if (m == Mode::Drop && !c.dead) {
        // Its bytes are gone: the connection never carries anything again.
        c.dead = true;
        c.up.pending.clear();
        c.down.pending.clear();
      }
    }
    connections.remove_if([](const Connection& c) { return c.done; });
  }

  void run(std::stop_token stop) {
    Mode entered = mode.load();
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      const Mode m = mode.load();
      if (m != entered) {
        enter(m);
        entered = m;
      }
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      for (auto& c : connections) {
        // A dead or stalled connection is not read: in Stall its bytes wait in the socket buffers.
        const bool serving = m == Mode::Forward && !c.dead;
        auto events = [&](const Direction& in, const Direction& out) {
          short e = 0;
          if (serving && in.pending.size() < kBufferBytes && !in.eof) e |= POLLIN;
          if (serving && !out.pending.empty()) e |= POLLOUT;
          return e;
        };
        // A negative descriptor is skipped by poll(), so a hung-up socket that is not served does not
        // report POLLHUP over and over.
        fds.push_back({serving ? c.client : -1, events(c.up, c.down), 0});
        fds.push_back({serving ? c.upstream : -1, events(c.down, c.up), 0});
      }
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      // A mode set while polling applies before anything else is done: what is ready stays ready.
      if (mode.load() != m) continue;
      if (fds[1].revents & POLLIN) accept_new();
      if (m != Mode::Forward) continue;
      std::size_t i = 2;
      for (auto& c : connections) {
        if (i + 1 >= fds.size()) break;  // accepted in this round: served from the next one
        serve(c, fds[i].revents, fds[i + 1].revents);
        i += 2;
      }
      connections.remove_if([](const Connection& c) { return c.done; });
    }
  }
};

base::Result<std::unique_ptr<TcpProxy>> TcpProxy::start(std::uint16_t target_port, std::uint16_t listen_port) {
  auto state = std::make_unique<State>();
  state->target = target_port;
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return base::io_error(std::string("tcp proxy socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(state->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listen_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener, 64) != 0) {
    return base::io_error(std::string("tcp proxy listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return base::io_error(std::string("tcp proxy eventfd: ") + std::strerror(errno));
  return std::unique_ptr<TcpProxy>(new TcpProxy(std::move(state), ntohs(addr.sin_port)));
}

TcpProxy::TcpProxy(std::unique_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {
  thread_ = base::spawn_named("tcp-proxy", [s = state_.get()](std::stop_token stop) { s->run(stop); });
}

TcpProxy::~TcpProxy() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::string TcpProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpProxy::set_mode(Mode mode) {
  state_->mode.store(mode);
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
}

TcpProxy::Mode TcpProxy::mode() const { return state_->mode.load(); }

std::uint64_t TcpProxy::accepted() const { return state_->accepted.load(); }

const char* to_string(TcpProxy::Mode mode) {
  switch (mode) {
    case TcpProxy::Mode::Forward: return "forward";
    case TcpProxy::Mode::Drop: return "drop";
    case TcpProxy::Mode::Stall: return "stall";
    case TcpProxy::Mode::Refuse: return "refuse";
  }
  return "unknown";
}

}  // namespace testsupport
