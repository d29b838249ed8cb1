/*
 * Times a WebRTC set-up between two processes: the parent runs the controller and starts a child
 * that runs the host, with one pipe in each direction. The parent sends its offer, the child
 * returns an answer, and both pass candidates across as they appear until each side reports its
 * channels ready. Both loops sleep in poll() on their pipe and a waker handed to the transport,
 * then take whole frames, then transport events. Every time is read in the parent and counted from
 * the arrival of the answer.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/eventfd_waker.hpp"
#include "bench_pair.hpp"

namespace transport_bench {
namespace {

// Frames: kind (1 byte), length (4 bytes, host order: both ends are this machine), text.
void write_frame(int fd, char kind, const std::string& text) {
  std::string frame(1, kind);
  const auto length = static_cast<std::uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&length), sizeof length);
  frame += text;
  // A pipe may take only part of a large frame, so the loop goes on from `at` until everything is
  // written.
  for (std::size_t at = 0; at < frame.size();) {
    const ssize_t n = ::write(fd, frame.data() + at, frame.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer pipe closed");
    at += static_cast<std::size_t>(n);
  }
}

// The parent sends O (offer) and Q (quit), the child sends A (answer) and R (channels ready), and
// C (candidate) goes both ways. Q and R have no text, so they are 5 bytes long.
struct Frame {
  char kind = 0;
  std::string text;
};

// FrameReader collects what the pipe holds and hands out whole frames.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // fill() reads what is waiting; false once the pipe closed.
  bool fill() {
    char chunk[65536];
    // One read per call on a blocking pipe, so call this only after poll() reported data or a
    // hang-up. A read error counts as still open and leaves the buffer as it was.
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n == 0) return false;
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<Frame> next() {
    if (buffer_.size() < 5) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + 1, sizeof length);
    // A partial frame stays buffered until a later fill() completes it: with length 3 and 7 bytes
    // held, 5 + 3 = 8 is not reached yet.
    if (buffer_.size() < 5 + length) return std::nullopt;
    Frame f{buffer_[0], buffer_.substr(5, length)};
    buffer_.erase(0, 5 + length);
    return f;
  }

 private:
  int fd_;
  std::string buffer_;
};

// A candidate travels as "candidate\tmid\tindex" (mid and index may be empty).
std::string candidate_text(const node::TransportEvent::LocalCandidate& c) {
  // An absent mid and an empty one look the same on the pipe; add_candidate() turns both into
  // nullopt.
  return c.candidate + "\t" + c.sdp_mid.value_or("") + "\t" +
         (c.sdp_mline_index ? std::to_string(*c.sdp_mline_index) : std::string());
}

// Expects both tabs that candidate_text() writes. For "x\t0\t" they are at 1 and 3, so the mid is
// "0" and the empty index becomes nullopt.
void add_candidate(transport::WebRtcTransport& t, const std::string& text) {
  const auto tab1 = text.find('\t');
  const auto tab2 = text.find('\t', tab1 + 1);
  const std::string mid = text.substr(tab1 + 1, tab2 - tab1 - 1);
  const std::string index = text.substr(tab2 + 1);
  t.add_remote_candidate(text.substr(0, tab1), mid.empty() ? std::nullopt : std::optional<std::string>(mid),
                         index.empty() ? std::nullopt : std::optional<std::uint16_t>(std::stoi(index)))
      .ignore_error();  // a refused candidate shows as a set-up that never opens
}

}  // namespace

// Serves one controller until a Q frame or the end of the pipe, returning 0, or 1 after an
// exception.
int run_host_peer(int in_fd, int out_fd) {
  try {
    auto host = must(transport::WebRtcTransport::create(transport::TransportRole::Host, transport::TransportConfig::loopback()),
                     "host");
    bench::Waker waker;
    host->set_waker(waker.signal());
    FrameReader reader(in_fd);
    for (;;) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      ::poll(fds, 2, 100);
      // Cleared before the events are drained, so a signal that comes during the drain still wakes
      // the next poll().
      waker.clear();
      // POLLHUP matters because a closed, empty pipe may report it without POLLIN; the read then
      // returns 0 and ends the loop.
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !reader.fill()) return 0;
      while (auto f = reader.next()) {
        if (f->kind == 'Q') return 0;
        if (f->kind == 'O') write_frame(out_fd, 'A', must(host->compose_answer(f->text), "compose_answer"));
        if (f->kind == 'C') add_candidate(*host, f->text);
      }
      while (auto e = host->poll_event()) {
        if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) write_frame(out_fd, 'C', candidate_text(*c));
        if (e->get_if<node::TransportEvent::ChannelsReady>()) write_frame(out_fd, 'R', "");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host peer: %s\n", e.what());
    return 1;
  }
}

// The program at `self_exe` must pass the two descriptor numbers after "host-peer" on to
// run_host_peer().
std::optional<ProcessSetUp> set_up_with_host_process(const char* self_exe) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the started program; the child lifts the
  // flag from just its own two.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Built before fork() because allocating memory is not async-signal-safe in the child.
  const std::string in_fd = std::to_string(to_child[0]), out_fd = std::to_string(from_child[1]);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {  // only async-signal-safe calls until exec
    ::fcntl(to_child[0], F_SETFD, 0);
    ::fcntl(from_child[1], F_SETFD, 0);
    ::execl(self_exe, self_exe, "host-peer", in_fd.c_str(), out_fd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // With the parent's copies of the child's ends closed, the child's exit shows as end of file on
  // `in`.
  const int out = to_child[1], in = from_child[0];
  std::optional<ProcessSetUp> result;
  {
    auto controller = must(transport::WebRtcTransport::create(transport::TransportRole::Controller,
                                                              transport::TransportConfig::loopback()),
                           "controller");
    bench::Waker waker;
    controller->set_waker(waker.signal());
    FrameReader reader(in);
    write_frame(out, 'O', must(controller->compose_offer(), "compose_offer"));
    std::optional<Clock::time_point> answered, connected, controller_open, host_open;
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!(controller_open && host_open) && Clock::now() < limit) {
      pollfd fds[2] = {{in, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      ::poll(fds, 2, 100);
      waker.clear();
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !reader.fill()) break;
      while (auto f = reader.next()) {
        if (f->kind == 'A') {
          // Taken before apply_answer(), so the figures include the time spent applying the
          // answer.
          answered = Clock::now();
          controller->apply_answer(f->text).ignore_error();  // a refused answer never opens
        }
        if (f->kind == 'C') add_candidate(*controller, f->text);
        // This is when the frame is read here, so it includes the pipe's delay but stays on the
        // parent's clock.
        if (f->kind == 'R') host_open = Clock::now();
      }
      while (auto e = controller->poll_event()) {
        if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) write_frame(out, 'C', candidate_text(*c));
        if (auto* s = e->get_if<node::TransportEvent::StateChanged>();
            s != nullptr && s->state == node::TransportState::Connected && !connected) {
          connected = Clock::now();
        }
        if (e->get_if<node::TransportEvent::ChannelsReady>()) controller_open = Clock::now();
      }
    }
    // A timeout or a closed pipe leaves some time unset, and the result is then nullopt.
    if (answered && connected && controller_open && host_open) {
      auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - *answered).count(); };
      // The set-up lasts until the slower side opens: 12 ms and 15 ms give 15.
      result = ProcessSetUp{ms(std::max(*controller_open, *host_open)), ms(*connected)};
    }
    // Sent after a failed set-up too, so that the child leaves its loop and waitpid() can return.
    write_frame(out, 'Q', "");
  }
  ::close(out);
  ::close(in);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

}  // namespace transport_bench
