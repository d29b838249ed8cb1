// The host's media pipeline for one session: thread "capture" takes the chosen monitor at a paced
// rate and hands the newest image to thread "encode", which turns it into H.264 access units and
// hands them to the link (FrameOutlet). The engine steers the pipeline through HostControl and reads HostStats; the
// pipeline reports a fatal condition only through HostControl (first reason wins, `died`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/named_mutex.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/quality_presets.hpp"
#include "session_metrics/bounded_queue.hpp"
#include "session_metrics/latest_slot.hpp"
#include "session_metrics/metrics_clock.hpp"
#include "session_metrics/record_sink.hpp"
#include "session_metrics/session_slot.hpp"
#include "session_runtime/transport_records.hpp"
#include "picture_fit.hpp"
#include "pipeline_pools.hpp"

namespace engine {

class FrameOutlet;

struct StreamParams {
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 6000;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  QualityPreset preset = QualityPreset::Balanced;
};

struct RawFrame {
  std::uint64_t seq = 0;         // the capturer's image number
  std::uint64_t capture_ns = 0;  // metrics clock
  media::FrameSurface texture;
  std::uint64_t handed = 0;  // counts the frames the capture thread hands on, whatever the capturer
  // Where the image differs from the one handed on just before it (`handed` - 1), when the capturer
  // told; absent, it may differ anywhere.
  std::optional<std::vector<media::PictureRect>> changed = std::nullopt;
};

struct EncodedVideo {
  base::Bytes data;
  std::uint64_t frame_id = 0;      // contiguous per pipeline, numbered as the encoder delivers
  std::uint64_t timestamp_ns = 0;  // capture time of the frame just submitted
  bool keyframe = false;
  std::uint64_t capture_ns = 0;
  std::uint64_t encode_submit_ns = 0;
  std::uint64_t encode_done_ns = 0;
};

// Sixteen counters, atomic adds, in this order, the frames skipped for the link and the images sent
// again for a key frame.
struct HostStats {
  std::atomic<std::uint64_t> frames_captured{0};
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> repeat_frames{0};
  std::atomic<std::uint64_t> encoder_no_output{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> forced_keyframes{0};
  std::atomic<std::uint64_t> cursor_positions{0};
  std::atomic<std::uint64_t> device_lost{0};
  std::atomic<std::uint64_t> capture_reinits{0};
  std::atomic<std::uint64_t> monitor_switches{0};
  std::atomic<std::uint64_t> display_changes{0};
  std::atomic<std::uint64_t> encode_errors{0};
  std::atomic<std::uint64_t> live_reconfigures{0};
  std::atomic<std::uint64_t> encoder_rebuilds{0};
  std::atomic<std::uint64_t> reconfigure_failures{0};
  std::atomic<std::uint64_t> fps_cap_changes{0};
  std::atomic<std::uint64_t> link_skips{0};  // captured frames not encoded while the link was behind
  // images encoded again because a key frame was asked for while the screen stayed still
  std::atomic<std::uint64_t> keyframe_resends{0};
};

// The blank frames a standby's new encoder encodes before its first picture: the first two encodes
// of an openh264 encoder, and the first conversion from each input size, are the slow ones.
inline constexpr std::uint64_t kWarmUpEncodes = 2;

// What waits for the link beyond this (at the rate the estimate gives it), a new frame would only
// wait behind: the encode thread skips it. Behind a key frame the bound is one frame interval: the
// next frame is encoded once what is left of the key frame leaves within its interval, so that it
// comes just behind the key frame instead of waiting for most of it (the picture cannot change before
// the key frame is there).
inline constexpr std::chrono::microseconds kSkipAboveSendWait = std::chrono::milliseconds(50);

// send_wait_us() is how long `backlog` takes to leave at the rate the estimate gives it (0 without a
// rate), microseconds.
inline std::uint64_t send_wait_us(const node::SendBacklog& backlog) {
  if (backlog.pacing_bps <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(backlog.queued_bytes) * 8e6 / backlog.pacing_bps);
}

class HostControl {
 public:
  explicit HostControl(const std::string& monitor_id) : want_monitor_("want monitor", monitor_id),
                                                        active_monitor_("active monitor", monitor_id) {}

  std::atomic<bool> keyframe_flag{true};  // the first frame of every pipeline is a key frame
  base::Guarded<std::optional<media::EncoderReconfigure>> want_params{"want params"};
  base::Guarded<std::optional<std::uint32_t>> want_fps{"want fps"};
  std::atomic<bool> died{false};
  std::atomic<bool> display_changed{false};
  // How long the video already waiting for the link takes to leave at the rate the link's estimate
  // gives it, as the engine last saw it (microseconds); the encode thread asks the frame outlet
  // itself where it can.
  std::atomic<std::uint64_t> send_wait_us{0};
  // A standby pipeline (one made while another still streams) takes its first frame once its encoder
  // is ready, and captures on only once the engine says `go`.
  std::atomic<bool> encoder_ready{false};
  std::atomic<bool> go{true};
  // Once the first capturer is open, the size of its images (width << 32 | height, 0 when it knows
  // none yet), on which a standby warms its encoder.
  std::atomic<std::uint64_t> capture_size{0};
  std::atomic<bool> capturer_open{false};

  void set_want_monitor(const std::string& id) { *want_monitor_.lock() = id; }
  std::string want_monitor() { return *want_monitor_.lock(); }
  void set_active_monitor(const std::string& id) { *active_monitor_.lock() = id; }
  std::string active_monitor() { return *active_monitor_.lock(); }
  // The output that the capturer in use captures, by its own id (never "primary"; empty until the
  // first capturer is open). The capture thread sets it before it stores a switched monitor in
  // want_monitor and active_monitor, so once the two agree it names the monitor they name.
  void set_captured_monitor(const std::string& id) { *captured_monitor_.lock() = id; }
  std::string captured_monitor() { return *captured_monitor_.lock(); }
  // settled_monitor(): the captured monitor while no switch is asked for, else nothing.
  std::optional<std::string> settled_monitor();
  // set_fatal() keeps the first reason and raises `died` in any case.
  void set_fatal(const std::string& reason);
  std::optional<std::string> fatal_reason() { return *fatal_reason_.lock(); }

 private:
  base::Guarded<std::string> want_monitor_;
  base::Guarded<std::string> active_monitor_;
  base::Guarded<std::string> captured_monitor_{"captured monitor"};
  base::Guarded<std::optional<std::string>> fatal_reason_{"fatal reason"};
};

using RecordSinkFactory = std::function<std::unique_ptr<node::RecordSink>()>;
// Sleeps for the back-off of a failed capture; returns early when the pipeline is stopped.
using PipelineSleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;
void interruptible_sleep(std::chrono::milliseconds duration, std::stop_token stop);

struct HostPipelineInputs {
  std::shared_ptr<EnginePlatform> platform;
  media::FrameDevice device;
  SharedPools pools;
  StreamParams params;
  std::string monitor_id;  // "primary" or a monitor id
  RecordSinkFactory make_sink;
  node::SharedSessionSlot session;
  node::SharedMetricsClock clock;
  PipelineSleep sleep = interruptible_sleep;
  // A standby pipeline is made while another one still streams (a quality change): it opens a capturer
  // and creates an encoder of its own (the running pipeline holds the pooled ones, and a new stream
  // gets a new encoder), warms the encoder up, encodes one frame as soon as it is ready, and waits for
  // `go` before it captures on. So the running stream goes on until the new one's first key frame is
  // there, and that frame is new.
  bool standby = false;
  // Where the encode thread hands its frames (none: into encode_to_send, for the engine thread).
  std::shared_ptr<FrameOutlet> outlet;
};

// Encoded frames that do not leave from the encode thread itself (see FrameOutlet) wait here for the
// engine thread. Each one is a link in the stream's chain of references: a frame lost here is a gap at
// the controller, which then waits for the next key frame and asks for one. So the queue holds a few
// frames, enough for an engine turn that was held up.
inline constexpr std::uint32_t kEncodeToSendCapacity = 8;

// The parts of a host pipeline that its threads share with the engine: each thread holds a copy of
// these pointers, so what they point to lives while any thread still runs.
struct HostLinks {
  std::shared_ptr<node::BoundedQueue<RawFrame>> capture_to_encode;
  std::shared_ptr<node::BoundedQueue<EncodedVideo>> encode_to_send;
  std::shared_ptr<node::LatestSlot<protocol::CursorMessage>> cursor_slot;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<HostStats> stats;
  std::shared_ptr<HostControl> control;
  std::shared_ptr<base::Guarded<std::optional<std::string>>> encoder_description;  // "describe"
};

struct HostPipeline : HostLinks {
  std::jthread capture;
  std::jthread encode;

  // stop_and_join(): stop flag, both queues closed, "capture" then "encode" joined.
  void stop_and_join();
  // signal_stop() is the first half of stop_and_join(): the threads end soon after, without a wait.
  void signal_stop();
  // first_frame_ready(): a standby pipeline has its first frame encoded (or has died).
  bool first_frame_ready() { return control->died.load() || encode_to_send->wait_nonempty(base::Duration::zero()); }
};

// spawn_capture_threads() builds the pipeline and starts "capture" and "encode". The encoder works at
// the size of the monitor captured fitted into the parameters' size (fit_picture()), the rate,
// bitrate_kbps × 1000 (saturated) and a key frame every two seconds of frames. When the captured
// pictures come at another size (a monitor switch, a display change), the encode thread fits its
// encoder to them anew.
std::unique_ptr<HostPipeline> spawn_capture_threads(HostPipelineInputs inputs);

// host_encode_loop() is thread "encode": it encodes what capture_to_encode brings with `config`, on
// the pooled encoder or (for a standby) a new one, and hands the frames to the outlet or encode_to_send.
void host_encode_loop(const HostPipelineInputs& inputs, const HostLinks& links, const media::EncoderConfig& config);

// encoder_config_for() is that configuration for a screen of `screen` (unknown: the parameters' size).
media::EncoderConfig encoder_config_for(const StreamParams& params, PictureSize screen);

}  // namespace engine
