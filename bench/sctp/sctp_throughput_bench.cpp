// In-memory SCTP throughput: 64 KiB messages from a client association to a server association over a
// lossless pipe with no delay, on a virtual clock for the SCTP timers, timed by the wall clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "rtc/datachannel/data_channel_session.hpp"
#include "rtc/sctp/association.hpp"

using namespace std::chrono_literals;
using rtc::sctp::Association;

namespace {

// Drives a client and a server in one thread by handing each side's outgoing packets straight to
// the other, and reports megabytes per second at two levels: the bare association and the data
// channel session on top of it. Each run first loops until the client reports the connection or
// channel up, then starts the wall clock and alternates between filling the client's send buffer
// and emptying the pipe until the server has read the full volume. Protocol time is a separate
// variable that the loops advance by hand, so waiting for a timer costs no real time.
constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kMessages = 2048;  // 128 MiB per run
// Room is checked for a whole message before sending: with 983040 bytes buffered (15 messages) a
// 16th still fits exactly, with 16 it must wait.
constexpr std::uint64_t kWriterLimit = 1 << 20;

// exchange() moves packets both ways until the pipe is empty; returns the bytes read by the server.
std::uint64_t exchange(Association& client, Association& server, base::Instant now) {
  std::uint64_t read = 0;
  // Reads do not set moved, but a pass that delivered packets is followed by another, which picks
  // up packets the reads gave rise to.
  for (bool moved = true; moved;) {
    moved = false;
    while (auto p = client.poll_transmit()) {
      server.handle_receive(now, *p);
      moved = true;
    }
    while (auto p = server.poll_transmit()) {
      client.handle_receive(now, *p);
      moved = true;
    }
    for (std::uint16_t id : server.readable_streams()) {
      while (auto m = server.read(id)) read += m->payload.size();
    }
    // The events are discarded; this run watches state() and the bytes read instead.
    while (client.poll_event()) {
    }
    while (server.poll_event()) {
    }
  }
  return read;
}

double run_association() {
  base::Instant now = base::Instant{} + 1s;
  auto server = std::move(Association::create(rtc::sctp::Role::Server, {}, now)).value();
  auto client = std::move(Association::create(rtc::sctp::Role::Client, {}, now)).value();
  while (client->state() != rtc::sctp::AssociationState::Connected) {
    exchange(*client, *server, now);
    // Time must advance here, or a timer the handshake waits on would never fall due.
    now += 10ms;
    client->handle_timeout(now);
    server->handle_timeout(now);
  }
  const std::vector<std::uint8_t> payload(kMessage, 0xA5);
  std::size_t sent = 0;
  std::uint64_t received = 0;
  // Taken after the handshake, so connection set-up is not in the figure.
  const auto start = std::chrono::steady_clock::now();
  while (received < kMessage * kMessages) {
    while (sent < kMessages && client->buffered_amount(1) + kMessage <= kWriterLimit) {
      if (!client->send(now, 1, 53, payload).ok()) return 0;
      ++sent;
    }
    const std::uint64_t got = exchange(*client, *server, now);
    received += got;
    if (got == 0) {  // nothing moved: let the timers (delayed acknowledgements) run
      now += 1ms;
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Decimal megabytes: 134217728 bytes in 0.5 s gives about 268.
  return static_cast<double>(received) / seconds / 1e6;
}

// Returns 0 when a send is refused, as run_association() does.
double run_session() {
  using namespace rtc::datachannel;
  base::Instant now = base::Instant{} + 1s;
  auto server = std::move(DataChannelSession::create(rtc::sctp::Role::Server, {}, now)).value();
  auto client = std::move(DataChannelSession::create(rtc::sctp::Role::Client, {}, now)).value();
  ChannelOptions options;
  options.label = "bulk";
  const ChannelId id = client->create_channel(now, options).value();
  std::uint64_t received = 0;
  bool open = false;
  // Messages arrive here as server events, so those count as movement; client events merely latch
  // open, which the wait loop below tests.
  auto pump = [&] {
    std::uint64_t got = 0;
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = client->poll_transmit()) {
        server->handle_receive(now, *p);
        moved = true;
      }
      while (auto p = server->poll_transmit()) {
        client->handle_receive(now, *p);
        moved = true;
      }
      while (auto e = server->poll_event()) {
        if (auto* m = std::get_if<ChannelMessage>(&*e)) got += m->data.size();
        moved = true;
      }
      while (auto e = client->poll_event()) open = open || std::holds_alternative<ChannelOpened>(*e);
    }
    return got;
  };
  while (!open) {
    pump();
    now += 10ms;
    client->handle_timeout(now);
    server->handle_timeout(now);
  }
  const std::vector<std::uint8_t> payload(kMessage, 0x5A);
  std::size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (received < kMessage * kMessages) {
    while (sent < kMessages && client->buffered_amount(id) + kMessage <= kWriterLimit) {
      if (!client->send(now, id, payload, false).ok()) return 0;
      ++sent;
    }
    const std::uint64_t got = pump();
    received += got;
    if (got == 0) {
      // Virtual time stands still while data flows and steps 1 ms when a pump delivers none.
      now += 1ms;
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(received) / seconds / 1e6;
}

// Sorts its own copy, so the caller still prints the runs in the order they ran. Five values give
// index 2; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> association, session;
  // Alternating the two kinds spreads a drift in machine speed over both series.
  for (int run = 0; run < 5; ++run) {
    association.push_back(run_association());
    session.push_back(run_session());
  }
  std::printf("sctp association, 64 KiB messages, in memory: median %.0f MB/s (runs:", median(association));
  for (double v : association) std::printf(" %.0f", v);
  std::printf(")\n");
  std::printf("data channel session, 64 KiB messages, in memory: median %.0f MB/s (runs:", median(session));
  for (double v : session) std::printf(" %.0f", v);
  std::printf(")\n");
  return 0;
}
