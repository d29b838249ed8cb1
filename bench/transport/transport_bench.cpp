// Two WebRtcTransports over loopback UDP: the set-up time from compose_offer to ChannelsReady on both
// sides and from the answer to it (median of 20 pairs in one process, on plain loopback and through an
// emulated link of 20 ms round trip with 0, 3 and 10 % loss each way: attempts that opened, median and
// p95), the same set-up with the host in a process of its own (the first set-up of a fresh process
// pair, as a session between two machines has it), the throughput of the "control" channel with
// 16 KiB messages (and the datagrams the kernel dropped meanwhile for want of buffer room), and the one-way latency of a 1080p-sized key frame and of a 20 KB delta frame from
// send_video on the host to poll_video on the controller (median and 95th percentile).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/machine_state.hpp"
#include "../common/udp_drops.hpp"
#include "bench_pair.hpp"
#include "estimate_under_load.hpp"
#include "peer_process.hpp"
#include "protocol/wire_codec.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace {

using namespace transport_bench;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_setup(const char* self_exe) {
  std::vector<double> times, from_answer;
  for (int i = 0; i < 20; ++i) {
    Pair pair;
    const auto start = Clock::now();
    pair.connect();
    times.push_back(ms_since(start));
    from_answer.push_back(ms_since(pair.answered));
  }
  std::printf("set-up compose_offer -> ChannelsReady (both sides): median %.1f ms over 20 pairs (p95 %.1f ms)\n",
              median(times), p95(times));
  std::printf("set-up answer -> ChannelsReady (both sides): median %.1f ms (p95 %.1f ms)\n", median(from_answer),
              p95(from_answer));
  // Each side alone in its process, each pair in fresh processes.
  std::vector<double> open, connected;
  constexpr int kProcessRuns = 20;
  for (int i = 0; i < kProcessRuns; ++i) {
    if (auto r = transport_bench::set_up_with_host_process(self_exe)) {
      open.push_back(r->answer_to_open_ms);
      connected.push_back(r->answer_to_connected_ms);
    }
  }
  if (open.empty()) throw std::runtime_error("no set-up with a host process opened");
  std::printf("set-up with the host in its own process, answer -> Connected (ICE and DTLS): median %.1f ms (p95 %.1f ms); "
              "-> ChannelsReady (both sides): median %.1f ms (p95 %.1f ms); %zu of %d opened\n",
              median(connected), p95(connected), median(open), p95(open), open.size(), kProcessRuns);
  // Through the emulated link: every attempt must open (goal: at 10 % loss, median under 1 s).
  for (const double loss : {0.0, 0.03, 0.10}) {
    std::vector<double> opened;
    constexpr int kAttempts = 20;
    for (int i = 0; i < kAttempts; ++i) {
      netsim::LinkConfig link;
      link.delay = std::chrono::milliseconds(10);
      link.loss = loss;
      link.seed = 7000 + static_cast<std::uint64_t>(i);
      TransportConfig controller = TransportConfig::loopback(), host = TransportConfig::loopback();
      controller.emulated_link = link;
      link.seed += 500;
      host.emulated_link = link;
      Pair pair(controller, host);
      const auto start = Clock::now();
      if (pair.try_connect(std::chrono::seconds(15))) opened.push_back(ms_since(start));
    }
    std::printf("set-up over 20 ms RTT, %2.0f %% loss each way: %zu of %d attempts opened, median %.1f ms, p95 %.1f ms\n",
                loss * 100, opened.size(), kAttempts, opened.empty() ? 0.0 : median(opened), opened.empty() ? 0.0 : p95(opened));
  }
}


void bench_control_throughput() {
  Pair pair;
  pair.connect();
  const std::uint64_t drops_before = bench::udp_drops();
  constexpr std::size_t kBody = 16 * 1024;
  constexpr std::size_t kMessages = 4096;  // 64 MiB
  const base::Bytes message =
      must(protocol::encode_wire(protocol::ControlMessage::Chat{protocol::ChatMessage{1, 1, protocol::ChatSender::User,
                                                                                     std::string(kBody, 'x')}}),
           "encode");
  const auto start = Clock::now();
  std::size_t queued = 0;
  while (pair.host_messages < kMessages) {
    // A full queue refuses: offer the message again once the writer has made room.
    while (queued < kMessages && pair.controller->send_on_channel(node::ChannelKind::Control, message).ok()) ++queued;
    pair.pump();
    std::this_thread::yield();
    if (ms_since(start) > 120'000) throw std::runtime_error("control throughput run did not finish");
  }
  const double seconds = ms_since(start) / 1000.0;
  std::printf("data channel \"control\": %.1f MB/s (%zu messages of %zu bytes in %.2f s), %llu datagrams dropped in the "
              "receive buffers\n",
              static_cast<double>(pair.host_message_bytes) / 1e6 / seconds, kMessages, kBody, seconds,
              static_cast<unsigned long long>(bench::udp_drops() - drops_before));
}

void bench_video_latency() {
  Pair pair;
  pair.connect();
  struct Kind {
    const char* name;
    bool key;
    std::size_t size;
    std::chrono::milliseconds gap;  // between frames, as a 1080p stream would space them
  };
  // A 1080p IDR of screen content is 150-600 KB; 250 KB sits in the middle.
  for (const Kind kind : {Kind{"key frame (250 KB)", true, 250'000, std::chrono::milliseconds(500)},
                          Kind{"delta frame (20 KB)", false, 20'000, std::chrono::milliseconds(33)}}) {
    std::vector<double> latencies;
    std::uint64_t id = kind.key ? 1'000 : 10'000;
    for (int i = 0; i < 60; ++i) {
      const base::Bytes data = frame_of(kind.key, kind.size, id);
      const auto start = Clock::now();
      auto sent = pair.host->send_video({data, ++id, id * 16'666'667ull, kind.key});
      if (!sent.ok()) throw std::runtime_error("send_video: " + sent.error().message);
      std::optional<node::ReceivedVideoFrame> frame;
      while (!frame || frame->frame_id != id) {
        if (ms_since(start) > 10'000) throw std::runtime_error("frame did not arrive");
        frame = pair.controller->poll_video();
      }
      latencies.push_back(ms_since(start));
      if (frame->data != data) throw std::runtime_error("frame arrived changed");
      pair.pump();
      std::this_thread::sleep_for(kind.gap);
    }
    std::printf("one-way %s send_video -> poll_video: median %.2f ms, p95 %.2f ms (%zu frames)\n", kind.name,
                median(latencies), p95(latencies), latencies.size());
  }
}

}  // namespace

// Optional argument: "setup", "control" or "video" runs that part alone; "estimate [busy threads]"
// runs the congestion estimate beside a CPU load (estimate_under_load.hpp), which a run of everything
// leaves out since it may move the process into a network namespace ("host-peer" is the child process
// of the set-up part).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "host-peer" && argc == 4) return transport_bench::run_host_peer(std::atoi(argv[2]), std::atoi(argv[3]));
  // Before any thread starts: it may move the process into a network namespace of its own.
  if (only == "estimate") return transport_bench::estimate_under_load(argc > 2 ? std::atoi(argv[2]) : 4) ? 0 : 1;
  try {
    std::printf("WebRtcTransport pair over loopback UDP; %s\n", bench::machine_state().c_str());
    if (only.empty() || only == "setup") bench_setup("/proc/self/exe");
    if (only.empty() || only == "control") bench_control_throughput();
    if (only.empty() || only == "video") bench_video_latency();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
