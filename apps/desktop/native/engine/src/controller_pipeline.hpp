// The controller's media pipeline for one session: received access units come to thread "decode"
// straight from the transport's thread where the transport can hand them on itself, else from the
// engine thread; "decode" decodes them, recovers from gaps in the frame numbering, takes requested
// screenshots and hands the newest picture to thread "present", which owns the viewer window. After a
// quality change, thread "decode-prep" readies a decoder for the host's next stream beside them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "base/bytes.hpp"
#include "base/named_mutex.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/screenshot_slot.hpp"
#include "host_pipeline.hpp"
#include "keyframe_recovery.hpp"
#include "picture_liveness.hpp"
#include "session_metrics/bounded_queue.hpp"
#include "session_metrics/latest_slot.hpp"
#include "screenshot/screenshot_encoder.hpp"
#include "viewer.hpp"

namespace engine {

// Received access units waiting for the decoder: about half a second at 60 frames per second.
inline constexpr std::uint32_t kRecvToDecodeCapacity = 32;

struct ControllerStats {
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<std::uint64_t> frames_presented{0};
  std::atomic<std::uint64_t> decode_errors{0};
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<std::uint64_t> frames_after_loss{0};
  std::atomic<std::uint64_t> frame_id_gaps{0};
  std::atomic<std::uint64_t> frames_without_id{0};
  std::atomic<std::uint64_t> decode_device_lost{0};
  std::atomic<std::uint64_t> cursor_positions{0};
  std::atomic<std::uint64_t> decoders_prepared{0};       // readied for a next stream and offered
  std::atomic<std::uint64_t> prepared_decoders_used{0};  // taken at that stream's first key frame
  std::atomic<bool> viewer_closed{false};  // the viewer could not be created or was closed
  // The age of the picture last presented, when it was presented (PictureAge); kNoPictureAge before
  // the first.
  std::atomic<std::uint64_t> picture_age_ms{kNoPictureAge};
  static constexpr std::uint64_t kNoPictureAge = UINT64_MAX;
};

struct ReceivedVideo {
  std::optional<std::uint64_t> frame_id;
  base::Bytes data;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t lost_packets = 0;
  std::uint64_t recv_ns = 0;
  bool keyframe = false;
  std::uint64_t place = 0;  // the engine's count of units pushed, this one included
};

struct DecodedVideo {
  std::optional<std::uint64_t> frame_id;
  std::uint64_t place = 0;          // of the unit it was decoded from (ReceivedVideo::place)
  std::uint32_t rtp_timestamp = 0;  // the host's capture time
  std::uint64_t recv_ns = 0;
  std::uint64_t decode_done_ns = 0;
  media::DecodedFrame picture;
};

struct ControllerPipelineInputs {
  std::shared_ptr<EnginePlatform> platform;
  media::FrameDevice device;
  SharedPools pools;
  RecordSinkFactory make_sink;
  node::SharedSessionSlot session;
  node::SharedMetricsClock clock;
  std::string title;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool one_to_one = false;
  std::shared_ptr<EngineRecords> records;  // the screenshot slot lives here
};

// PreparedDecoder: a decoder readied for the stream that the host sends after a quality change. The
// engine thread asks for one (ControllerPipeline::prepare_decoder()), thread "decode-prep" makes it
// for the newest request and offers it, and thread "decode" takes it at that stream's first key
// frame, so that the frame decodes without the cost of a first picture of a new size.
struct PreparedDecoder {
  PreparedDecoder(std::shared_ptr<EnginePlatform> platform, media::FrameDevice device)
      : platform(std::move(platform)), device(std::move(device)) {}

  // take_for(): the offered decoder when `key_frame` starts the stream it was readied for, else none
  // (it stays offered). A key frame of another stream than the one being decoded that comes while a
  // decoder is being readied waits for it (at most `limit`; the caller passes 0 for the running
  // stream's own key frames): the stream it starts is most likely the one asked for, and decoding it
  // cold beside the readying costs more than the rest of the readying. Thread "decode".
  std::unique_ptr<VideoDecoder> take_for(std::span<const std::uint8_t> key_frame, std::chrono::milliseconds limit);

  const std::shared_ptr<EnginePlatform> platform;
  const media::FrameDevice device;
  struct State {
    std::optional<media::EncoderConfig> wanted;  // asked for, not yet taken up by "decode-prep"
    bool readying = false;                       // "decode-prep" is making a decoder
    std::unique_ptr<VideoDecoder> offered;
    // The size of the picture "decode" showed last: a stream of that size needs no readied decoder.
    std::pair<std::uint32_t, std::uint32_t> decoding{0, 0};
  };
  base::Guarded<State> state{"prepared decoder"};
  std::condition_variable_any wake;  // a request came
  std::condition_variable ready;     // a readying ended
};

// FrameIntake: where received frames and loss notices enter the pipeline. Each passes the key frame
// recovery, which may have the decoder flushed before it, and is numbered (its place) on its way into
// the decoder's queue. A transport thread hands them in as they arrive where the transport can (the
// engine's video inlet), the engine thread otherwise; the engine thread also asks the recovery for key
// frame requests and tells it of the decoder's losses.
struct FrameIntake {
  KeyframeRecovery recovery;
  std::uint64_t pushed = 0;
  std::uint64_t last_keyframe_place = 0;
  std::uint64_t last_pushed_ns = 0;  // when the unit pushed last arrived
};

// The longest the transport holds a frame for the resends of its lost packets before it reports the
// loss: a loss it reports says the picture fell behind up to this long before.
inline constexpr std::chrono::milliseconds kLossReportDelay{500};

// behind_since_loss_ns() is when the picture fell behind by a loss reported at `reported_ns`: no
// earlier than the frame before it arrived (`last_arrival_ns`), nor than kLossReportDelay before the
// report.
inline std::uint64_t behind_since_loss_ns(std::uint64_t reported_ns, std::uint64_t last_arrival_ns) {
  const auto delay = static_cast<std::uint64_t>(std::chrono::nanoseconds(kLossReportDelay).count());
  const std::uint64_t earliest = reported_ns > delay ? reported_ns - delay : 0;
  return std::min(reported_ns, std::max(earliest, last_arrival_ns));
}

// The longest a transport takes to tell that a link went silent: it holds the link for interrupted
// after about 3 s without an answer to its connection checks, a timer's lateness more at most.
inline constexpr std::chrono::milliseconds kLinkReportDelay{4000};

// behind_since_silence_ns() is when the picture fell behind by a link told interrupted at
// `reported_ns`: when the other machine was last heard (`silent_for` before the report, as the
// transport says), no earlier than kLinkReportDelay before the report; at the report when the
// transport cannot say. The frames that stopped are the host's screen moving on from then; the last
// frame shown may be older still (a still screen sends none), and says nothing of when.
inline std::uint64_t behind_since_silence_ns(std::uint64_t reported_ns, std::optional<base::Duration> silent_for) {
  if (!silent_for || silent_for->count() <= 0) return reported_ns;
  const auto quiet = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<base::Duration>(*silent_for, kLinkReportDelay)).count());
  return reported_ns > quiet ? reported_ns - quiet : 0;
}

// The parts of a controller pipeline that its threads share with the engine: each thread holds a copy
// of these pointers, so what they point to lives while any thread still runs.
struct ControllerLinks {
  std::shared_ptr<base::Guarded<FrameIntake>> intake;
  std::shared_ptr<node::BoundedQueue<ReceivedVideo>> recv_to_decode;
  std::shared_ptr<node::BoundedQueue<DecodedVideo>> decode_to_present;
  std::shared_ptr<std::atomic<bool>> flush_decoder;
  // The place of the unit at which the decoder last lost its place (a gap in the numbering, a picture
  // it refused); 0 while it has not. The decoder trails the engine: a loss it finds before a key frame
  // that the engine has already passed on is repaired by that key frame and asks for nothing.
  std::shared_ptr<std::atomic<std::uint64_t>> decoder_lost_at;
  // Whether the picture shown is current: fed by the intake and the decoder (losses), the engine
  // thread (an interrupted link) and "present" (what it shows). Taken after "frame intake", never
  // before it.
  std::shared_ptr<base::Guarded<PictureLiveness>> liveness;
  std::shared_ptr<ControllerStats> stats;
  std::shared_ptr<ViewerShared> viewer;
  std::shared_ptr<std::atomic<std::uint64_t>> viewer_hwnd;
  std::shared_ptr<node::LatestSlot<protocol::CursorMessage>> cursor_slot;
  std::shared_ptr<PreparedDecoder> prepared;
};

struct ControllerPipeline : ControllerLinks {
  std::jthread decode;
  std::jthread present;
  std::jthread prepare;  // "decode-prep", started by the first prepare_decoder()

  // prepare_decoder(): a decoder is readied for the stream that an encoder of `config` makes (the
  // host's after the quality change this controller asked for), unless the decoder in use already
  // decodes pictures of that size; a later request replaces one not yet taken up. Engine thread.
  void prepare_decoder(const media::EncoderConfig& config);
  // stop_and_join(): both queues closed, "decode" then "present" joined, then "decode-prep".
  void stop_and_join();
};

std::unique_ptr<ControllerPipeline> spawn_decode_thread(ControllerPipelineInputs inputs);

// take_received() passes one received frame or loss notice through the intake into the decoder's
// queue; `recv_ns` is when it arrived on the engine clock and `clock` gives the recovery its `now`,
// read with the intake held so that the recovery sees time in order whichever thread calls.
void take_received(const ControllerLinks& p, node::ReceivedVideoFrame frame, std::uint64_t recv_ns,
                   const std::function<base::Instant()>& clock);

// screenshot_picture() is a decoded picture read back, as the screenshot encoder takes it. NV12 comes
// out of the video path in the BT.709 limited range: it is turned into BGRA with the viewer's own
// matrix, so that a screenshot shows the colours the viewer shows.
node::CpuPicture screenshot_picture(media::CpuFrame frame);

// pts_us() is rtp_timestamp × 1,000,000 / 90,000.
inline std::uint64_t pts_us(std::uint32_t rtp_timestamp) { return std::uint64_t{rtp_timestamp} * 1'000'000 / 90'000; }

}  // namespace engine
