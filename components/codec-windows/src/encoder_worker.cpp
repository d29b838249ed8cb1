/*
 * Runs an asynchronous encoder transform on a thread of its own and passes frames through bounded
 * channels. Each round of the loop checks the stop flag, applies queued property changes, feeds at
 * most one input if the transform has asked for one, drains the transform's events into the shared
 * state and then collects an output if one was announced. A request seen in one round therefore
 * admits an input in the next.
 */
#include "encoder_worker.hpp"

#include <chrono>

#include "base/thread.hpp"
#include "codec/annexb.hpp"

namespace media::codec_internal {

namespace {
// A transform that keeps announcing stream changes is given up on after this many renegotiations.
constexpr int kMaxStreamChanges = 4;
}  // namespace

std::optional<EncodedFrame> collect_output(EncoderTransform& transform) {
  for (int attempt = 0; attempt <= kMaxStreamChanges; ++attempt) {
    EncoderOutput out;
    const std::int32_t hr = transform.process_output(out);
    if (hr == kStreamChange) continue;
    // An error, a call for more input and a success without bytes look alike to the caller: no
    // frame.
    if (hr != 0 || out.bytes.empty()) return std::nullopt;
    EncodedFrame frame;
    // The transform's own flag wins; the bitstream is searched only when it gave none. This has to
    // precede the move below, which takes the bytes away.
    frame.key_frame = out.clean_point ? *out.clean_point : annexb_has_idr(out.bytes);
    frame.bytes = std::move(out.bytes);
    return frame;
  }
  return std::nullopt;
}

void EncoderWorker::start(std::unique_ptr<EncoderTransform> transform) {
  thread_ = base::spawn_named("mft-encoder-worker", [this, t = std::move(transform)]() mutable {
    run(*t);
    mft_shutdown_sequence(*t);
  });
}

void EncoderWorker::stop() {
  if (!thread_.joinable()) return;
  if (auto s = state.lock_unless_poisoned()) (*s)->stop = true;
  thread_.join();
  // The channels close only after the join, so the worker's last round still finds them open.
  inputs.close();
  outputs.close();
  commands.close();
}

void EncoderWorker::run(EncoderTransform& transform) {
  std::optional<AsyncInput> pending;
  for (;;) {
    std::uint32_t need_input = 0;
    {
      auto s = state.lock();  // a poisoned lock stops this thread with "worker lock poisoned"
      if (s->stop) return;
      need_input = s->need_input;
    }
    while (auto command = commands.try_recv()) {
      bool all_set = true;
      if (transform.has_codec_api()) {
        for (const auto& change : command->changes) all_set &= transform.set_value(change.property, change.value) == 0;
      }
      command->reply->try_send(all_set ? 0u : 0xFFFFFFFFu);  // a closed reply channel is ignored
    }
    if (!pending) pending = inputs.try_recv();
    if (need_input > 0 && pending) {
      if (pending->force_key_frame && transform.has_codec_api()) {
        transform.set_value(CodecProperty::ForceKeyFrame, 1);  // failure ignored
      }
      transform.process_input(pending->input);  // failure ignored: the frame yields no output
      pending.reset();
      auto s = state.lock();
      // The check keeps the unsigned count from wrapping below zero.
      if (s->need_input > 0) --s->need_input;
    }
    while (auto event = transform.get_event()) {
      auto s = state.lock();
      if (*event == kEventNeedInput) ++s->need_input;
      if (*event == kEventHaveOutput) s->have_output = true;
    }
    bool have_output = false;
    {
      auto s = state.lock();
      have_output = s->have_output;
    }
    if (have_output) {
      if (auto out = collect_output(transform)) {
        if (outputs.try_send(std::move(*out)) == base::SendOutcome::Closed) return;  // a full channel drops it
      }
      state.lock()->have_output = false;
    }
    // Paces the polling; without it the loop would spin on an idle transform.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace media::codec_internal
