// QualityControl: the host's stream parameters: the preset the user or the peer chose, an override
// waiting for the next pipeline rebuild, and automatic quality (a congestion controller fed with the
// link statistics, which retunes the running encoder and steps the resolution down once under
// sustained starvation). Used only on thread "engine".
#pragma once

#include <optional>

#include "engine_context.hpp"
#include "engine_handle/quality_presets.hpp"
#include "host_pipeline.hpp"
#include "media_pacing/congestion_controller.hpp"

namespace engine {

class QualityControl {
 public:
  explicit QualityControl(EngineContext& ctx) : ctx_(ctx) {}

  // stream_params(): the override when there is one, else the stored preset's parameters.
  StreamParams stream_params() const;

  // handle_set_quality(): the user's choice. A connected controller asks its host, and gets the
  // parameters of the stream the host will send for it; a host stores it and requests a rebuild
  // (counted when the lifecycle takes the request).
  std::optional<StreamParams> handle_set_quality(QualityPreset preset);
  // ask_host(): a connected controller asks its host for the stored preset (no event; a failed send
  // is a line on standard error).
  void ask_host();
  // handle_rebuild(): the lifecycle took a quality request: it becomes the override and counts as
  // one encoder rebuild.
  void handle_rebuild(QualityPreset preset, const QualityParams& params);
  // handle_link_stats(): automatic quality on a connected host with the preset auto; `host` is the
  // running host pipeline (none: nothing to tune).
  void handle_link_stats(const node::TransportStats& stats, HostPipeline* host);

 private:
  struct Override {
    QualityPreset preset;
    QualityParams params;
  };
  void request_rebuild(QualityPreset preset, const QualityParams& params);

  EngineContext& ctx_;
  std::optional<Override> override_;
  std::optional<node::CongestionController> congestion_;
  bool step_down_done_ = false;
};

}  // namespace engine
