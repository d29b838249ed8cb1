// MediaPipelines: the media side of the engine: the media device (made once at start-up, with the
// resource sampler), the pools, the host pipeline (capture and encode) and the
// controller pipeline (decode and present) of the current session, the monitor the host shares, and
// moving frames between the pipelines and the session node. Figures of ended pipelines are kept for
// the status counters. Used only on thread "engine".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controller_pipeline.hpp"
#include "engine_context.hpp"
#include "engine_handle/engine_status.hpp"
#include "frame_outlet.hpp"
#include "host_pipeline.hpp"
#include "pipeline_pools.hpp"

namespace engine {

class MediaPipelines {
 public:
  // With media enabled: the device and the resource sampler (a failure is reported as an error
  // event, and media stays off).
  explicit MediaPipelines(EngineContext& ctx);
  MediaPipelines(const MediaPipelines&) = delete;
  MediaPipelines& operator=(const MediaPipelines&) = delete;

  bool has_device() const { return device_.has_value(); }
  bool host_running() const { return host_ != nullptr; }
  bool controller_running() const { return controller_ != nullptr; }
  HostPipeline* host() { return host_.get(); }
  ControllerPipeline* controller() { return controller_.get(); }
  const std::optional<std::string>& selected_monitor() const { return selected_monitor_; }

  // probe_host_caps(): the monitors (published) and the encoder's kind, from the pooled encoder or a
  // new one; nullopt after an error event when no encoder can be made. Without a device only the
  // bitrate is announced.
  std::optional<protocol::Capabilities> probe_host_caps(const StreamParams& params);
  // select_monitor(): the monitor the host shares from now on; a running pipeline switches to it.
  // True when a pipeline runs.
  bool select_monitor(const std::string& id, bool keyframe);
  // captured_monitor(): the id of the monitor the running host pipeline captures, while it asks for no
  // other; nothing without a pipeline or before its capturer is open.
  std::optional<std::string> captured_monitor();

  // name_viewed_host(): a connect to `code` calls that host `name` in the viewer window's title
  // (empty: its code); a later connect's name replaces it.
  void name_viewed_host(const std::string& code, const std::string& name);
  // viewed_screen(): the size of the host's monitor this controller views, as the host listed it: the
  // one the status names as shown (the one asked for last in this session), else the host's primary;
  // (0, 0) when unknown.
  PictureSize viewed_screen() const;

  void start_host(const StreamParams& params);
  // prepare_host(): new stream parameters for the running host pipeline (a quality change). A standby
  // pipeline with a new encoder is made beside it; the running one streams on until the standby's
  // first frame is encoded, and then the standby takes over at once (forward_host_video()), so the
  // viewer's last picture is still new when the new stream's first key frame leaves. A later change
  // replaces a standby still waiting.
  void prepare_host(const StreamParams& params);
  // streams(): the running host pipeline streams with `params`, and no other stream is being readied.
  bool streams(const StreamParams& params) const;
  void start_controller();
  void stop_host();
  void stop_controller();
  // refresh_encoder(): the running encoder's description into the diagnostics and the records.
  void refresh_encoder();

  // forward_host_video(): the transport's video outlet to the frame outlet, the encoded frames that
  // wait for this thread and the cursor to the node (a standby that is ready takes over, its first
  // frames leaving before any later one), and then what waits for the link to the encode thread (which
  // skips frames while it is too much).
  void forward_host_video();
  // forward_controller_video(): received frames to the decoder; the decoder is flushed and a key
  // frame asked for after a loss the transport could not repair or when the decoder lost its place,
  // as the pipeline's KeyframeRecovery decides (at most one request every 250 ms). While the link is
  // interrupted the picture counts as behind the host's screen since the other machine was last
  // heard (as the transport dates it), and a key frame is asked for once the link is back.
  void forward_controller_video();

  // add_counters(): the media figures of the status, running and ended pipelines together.
  void add_counters(EngineCounters& counters) const;
  ViewerStatus viewer_status() const;

  // The shutdown steps, in this order.
  void signal_sampler_stop();
  void join_sampler();
  // release_pools(): the pools and the frame outlet (with its record sink).
  void release_pools() {
    pools_.reset();
    outlet_.reset();
  }

 private:
  // viewer_host_name(): the viewer title's name of the host in session: the name its connect gave,
  // else its device id ("session" when none is known).
  std::string viewer_host_name() const;
  // note_send_wait(): the transport's send backlog, as the time it takes to leave, to the running
  // host pipeline.
  void note_send_wait();
  std::unique_ptr<HostPipeline> spawn_host(const StreamParams& params, bool standby);
  // send_video() is the node's send_video, the engine thread's way to the link.
  base::Status send_video(node::OutgoingVideoFrame frame);
  // take_over(): a standby whose first frame is encoded (or that died, or waited too long) becomes the
  // running pipeline; the one it replaces is told to stop and joined after this turn's frames left.
  bool take_over();
  void join_retired();

  EngineContext& ctx_;
  SharedPools pools_;
  // Where the running host pipeline's frames leave, from its encode thread where the transport allows.
  std::shared_ptr<FrameOutlet> outlet_;
  std::optional<media::FrameDevice> device_;
  std::shared_ptr<std::atomic<bool>> sampler_stop_;
  std::jthread sampler_;
  std::optional<std::string> selected_monitor_;
  std::unique_ptr<HostPipeline> host_;
  std::uint64_t described_rebuilds_ = 0;  // the running pipeline's encoder rebuilds the status has seen
  std::unique_ptr<HostPipeline> standby_;  // made by prepare_host(), not yet running
  StreamParams host_params_;     // what host_ was made with
  StreamParams standby_params_;  // what standby_ was made with
  base::Instant standby_since_{};
  std::unique_ptr<HostPipeline> retired_;  // replaced by a standby, stopping
  std::unique_ptr<ControllerPipeline> controller_;
  bool link_was_interrupted_ = false;  // as the controller pipeline last saw the link
  std::vector<std::shared_ptr<HostStats>> ended_host_;
  std::vector<std::shared_ptr<ControllerStats>> ended_controller_;
  // controller: the host asked for last and the name its connect gave it (empty: none)
  std::pair<std::string, std::string> connect_name_;
};

}  // namespace engine
