// The TCP relay in front of an echo service: what each mode does to open and new connections.
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "refusing_port.hpp"

namespace testsupport {
namespace {

using Mode = TcpProxy::Mode;

// An echo service on a free loopback port, one thread per connection.
class EchoService {
 public:
  EchoService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      while (true) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        echoes_.emplace_back([fd] {
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          ::close(fd);
        });
      }
    });
  }
  ~EchoService() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (auto& t : echoes_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> echoes_;
};

// A client connection with a receive time limit.
struct Client {
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd); }
  void send_text(const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // receive(): what arrives within the time limit; "<reset>" for a reset, "<closed>" for a FIN.
  std::string receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n == 0) return "<closed>";
    if (errno == ECONNRESET) return "<reset>";
    return "<nothing>";
  }
  int fd = -1;
  bool connected = false;
};

// gone_as_such(): "<gone>" for a connection that was reset or closed, else the text as it is.
std::string gone_as_such(const std::string& received) {
  return received == "<reset>" || received == "<closed>" ? "<gone>" : received;
}

TEST(TcpProxy, EachModeDoesToOpenAndNewConnectionsWhatThePathWould) {
  struct Row {
    Mode mode;
    const char* open_during;  // an open connection, while the mode holds
    const char* open_after;   // the same connection once the path is back (Forward); nullptr: not looked at
    const char* fresh_during;  // a connection made while the mode holds
  };
  const Row rows[] = {
      {Mode::Forward, "x", "y", "z"},
      {Mode::Stall, "<nothing>", "xy", "<nothing>"},
      {Mode::Drop, "<nothing>", "<nothing>", "<nothing>"},
      // A reset that comes before the test's own send is reported to that send, and the read then
      // finds the connection closed: either way it is gone.
      {Mode::Refuse, "<gone>", nullptr, "<gone>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(to_string(row.mode));
    EchoService echo;
    auto proxy = TcpProxy::start(echo.port());
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    Client open((*proxy)->port());
    ASSERT_TRUE(open.connected);
    open.send_text("w");
    ASSERT_EQ(open.receive(), "w");

    (*proxy)->set_mode(row.mode);
    open.send_text("x");
    Client fresh((*proxy)->port());
    fresh.send_text("z");
    if (row.mode == Mode::Forward) {
      EXPECT_EQ(open.receive(), "x");
      EXPECT_EQ(fresh.receive(), "z");
      open.send_text("y");
      EXPECT_EQ(open.receive(), "y");
      continue;
    }
    EXPECT_EQ(gone_as_such(open.receive()), row.open_during);
    EXPECT_EQ(gone_as_such(fresh.receive()), row.fresh_during);
    (*proxy)->set_mode(Mode::Forward);
    if (row.open_after != nullptr) {
      if (row.mode == Mode::Stall) open.send_text("y");
      std::string after = open.receive();
      if (row.mode == Mode::Stall && after == "x") after += open.receive();  // the two may come apart
      EXPECT_EQ(after, row.open_after);
    }
    // Once the path is back, new connections work whatever happened before.
    Client later((*proxy)->port());
    later.send_text("v");
    EXPECT_EQ(later.receive(), "v");
  }
}

TEST(TcpProxy, AServiceThatIsNotThereResetsTheConnection) {
  const RefusingPort gone;  // bound, never listening: no other test's server can be behind it
  auto proxy = TcpProxy::start(gone.port());
  ASSERT_TRUE(proxy.ok());
  Client c((*proxy)->port());
  EXPECT_EQ(c.receive(), "<reset>");
  EXPECT_EQ((*proxy)->accepted(), 1u);
}

}  // namespace
}  // namespace testsupport
