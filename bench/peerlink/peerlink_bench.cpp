// Prints, for two peer connections in this process on the emulated link with no delay: the time
// from create_offer to an open data channel (wall time, which is the processing cost, and the time
// on the virtual clock, which adds the protocol's own waits), and the data-channel throughput with
// 16 KiB messages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/log.hpp"
#include "two_peers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace peerlink;
using namespace peerlink::testing;
using Wall = std::chrono::steady_clock;

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct SetUp {
  double wall_ms = 0;
  double virtual_ms = 0;
};

SetUp set_up_once(const SettingEngine& settings) {
  TwoPeers net({}, settings, settings);
  const auto wall_start = Wall::now();
  const auto virtual_start = net.now;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  if (!net.run_until([&] { return channel.ready_state() == RTCDataChannelState::Open && !net.b.events_of<OnOpen>().empty(); },
                     30s)) {
    std::fprintf(stderr, "set-up did not complete\n");
  }
  return SetUp{ms(Wall::now() - wall_start), ms(net.now - virtual_start)};
}

void set_up_row(const char* name, const SettingEngine& settings, int runs) {
  std::vector<double> wall;
  std::vector<double> virt;
  for (int i = 0; i < runs; ++i) {
    const SetUp s = set_up_once(settings);
    wall.push_back(s.wall_ms);
    virt.push_back(s.virtual_ms);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(virt.begin(), virt.end());
  std::printf("create_offer to open channel, %-22s  wall median %6.1f ms (p90 %6.1f)  virtual median %6.1f ms\n", name,
              wall[wall.size() / 2], wall[wall.size() * 9 / 10], virt[virt.size() / 2]);
}

void throughput_row(std::size_t total_mb) {
  TwoPeers net;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  net.run_until([&] { return channel.ready_state() == RTCDataChannelState::Open && !net.b.events_of<OnOpen>().empty(); }, 10s);
  constexpr std::size_t kMessage = 16 * 1024;
  const std::size_t count = total_mb * 1024 * 1024 / kMessage;
  std::size_t sent = 0;
  std::size_t received_bytes = 0;
  const auto wall_start = Wall::now();
  const auto virtual_start = net.now;
  while (received_bytes < count * kMessage) {
    // Keep about 1 MiB in flight, as a sender that watches its buffered amount does.
    while (sent < count && channel.buffered_amount() < 1024 * 1024) {
      must(channel.send(RTCDataChannelMessage{false, base::Bytes(kMessage, 0x5A)}, net.now));
      ++sent;
    }
    const std::size_t before = net.b.channel_messages.size();
    net.run_until([&] { return net.b.channel_messages.size() > before; }, 1s);
    for (const auto& m : net.b.channel_messages) received_bytes += std::get<DataChannelPayload>(m.payload).message.data.size();
    net.b.channel_messages.clear();
    if (net.now - virtual_start > 120s) break;
  }
  const double seconds = std::chrono::duration<double>(Wall::now() - wall_start).count();
  std::printf("data channel, 16 KiB messages, %zu MB: %7.1f MB/s (wall %.2f s, virtual %.2f s)\n", total_mb,
              static_cast<double>(received_bytes) / (1024.0 * 1024.0) / seconds, seconds,
              std::chrono::duration<double>(net.now - virtual_start).count());
}

}  // namespace

int main() {
  base::DiagCapture quiet;  // state-change lines of the peer connections
  std::printf("Two in-process peer connections, emulated link without delay\n");
  set_up_row("default settings", SettingEngine{}, 20);
  set_up_row("no nomination wait", fast_settings(), 20);
  throughput_row(64);
  throughput_row(256);
  return 0;
}
