// Two WebRtcTransports in one process over loopback UDP: the set-up time from compose_offer to
// ChannelsReady on both sides (median of 20 pairs, on plain loopback and through an emulated link of
// 20 ms round trip with 0, 3 and 10 % loss each way: attempts that opened, median and p95), the throughput of the "control" channel with
// 16 KiB messages, and the one-way latency of a 1080p-sized key frame and of a 20 KB delta frame from
// send_video on the host to poll_video on the controller (median and 95th percentile).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire_codec.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using transport::TransportConfig;
using transport::TransportRole;
using transport::WebRtcTransport;

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(r).value();
}

struct Pair {
  explicit Pair(TransportConfig controller_config = TransportConfig::loopback(),
                TransportConfig host_config = TransportConfig::loopback())
      : controller(must(WebRtcTransport::create(TransportRole::Controller, controller_config), "controller")),
        host(must(WebRtcTransport::create(TransportRole::Host, host_config), "host")) {}
  std::unique_ptr<WebRtcTransport> controller;
  std::unique_ptr<WebRtcTransport> host;
  bool controller_ready = false;
  bool host_ready = false;
  std::uint64_t host_message_bytes = 0;
  std::uint64_t host_messages = 0;

  // pump() moves candidates across and notes what the benchmark waits for.
  void pump() {
    while (auto e = controller->poll_event()) {
      if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) {
        host->add_remote_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index).ignore_error();  // counted by readiness
      }
      if (e->get_if<node::TransportEvent::ChannelsReady>()) controller_ready = true;
    }
    while (auto e = host->poll_event()) {
      if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) {
        controller->add_remote_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index).ignore_error();
      }
      if (e->get_if<node::TransportEvent::ChannelsReady>()) host_ready = true;
      if (auto* m = e->get_if<node::TransportEvent::Message>()) {
        ++host_messages;
        if (auto* chat = m->message.get_if<protocol::ControlMessage::Chat>()) host_message_bytes += chat->message.body.size();
      }
    }
  }

  // connect() negotiates and waits for ChannelsReady on both sides; false when they did not open
  // within `limit`.
  bool try_connect(std::chrono::seconds limit) {
    const std::string offer = must(controller->compose_offer(), "compose_offer");
    const std::string answer = must(host->compose_answer(offer), "compose_answer");
    auto applied = controller->apply_answer(answer);
    if (!applied.ok()) throw std::runtime_error("apply_answer: " + applied.error().message);
    const auto end = Clock::now() + limit;
    while (!(controller_ready && host_ready)) {
      if (Clock::now() > end) return false;
      pump();
      std::this_thread::yield();
    }
    return true;
  }
  void connect() {
    if (!try_connect(std::chrono::seconds(20))) throw std::runtime_error("channels did not open");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_setup() {
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    Pair pair;
    const auto start = Clock::now();
    pair.connect();
    times.push_back(ms_since(start));
  }
  std::printf("set-up compose_offer -> ChannelsReady (both sides): median %.1f ms over 20 pairs (p95 %.1f ms)\n",
              median(times), p95(times));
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
  std::printf("data channel \"control\": %.1f MB/s (%zu messages of %zu bytes in %.2f s)\n",
              static_cast<double>(pair.host_message_bytes) / 1e6 / seconds, kMessages, kBody, seconds);
}

base::Bytes frame_of(bool key, std::size_t size, std::uint64_t seed) {
  base::Bytes au;
  if (key) au = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
  au.insert(au.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
  std::uint64_t x = seed | 1;
  while (au.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    au.push_back(static_cast<std::uint8_t>(1 + x % 255));  // no zero bytes, so no start codes inside
  }
  return au;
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

// Optional argument: "setup", "control" or "video" runs that part alone.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  try {
    std::printf("WebRtcTransport pair over loopback UDP\n");
    if (only.empty() || only == "setup") bench_setup();
    if (only.empty() || only == "control") bench_control_throughput();
    if (only.empty() || only == "video") bench_video_latency();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
