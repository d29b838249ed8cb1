/*
 * Applies input events to a sink in sequence order, dropping outdated ones and releasing whatever
 * is held when numbers are missing. InputPump::handle() keeps one sequence mark for mouse moves
 * and another for the remaining events, and passes on what survives. SendSinkAdapter forwards each
 * call under the sink's lock, while RecordingSink only keeps a count of what is held.
 */
#include "input_pump.hpp"

namespace engine {

using protocol::InputEvent;

media::InputResult<void> SendSinkAdapter::inject(const InputEvent& event) {
  auto sink = sink_->lock();
  return media::inject_input_event(*sink, event);
}

media::InputResult<void> SendSinkAdapter::release_all() { return sink_->lock()->release_all(); }
std::uint64_t SendSinkAdapter::held_count() { return sink_->lock()->held_count(); }
ReleaseOutcome SendSinkAdapter::release_all_with(protocol::AllKeysUpReason reason) {
  return sink_->lock()->release_all_with(reason);
}

media::InputResult<void> RecordingSink::inject(const InputEvent& event) {
  auto press = [&](protocol::ButtonState state) {
    // Keys are not told apart: two Downs of one key count as two, and an Up at zero is ignored.
    if (state == protocol::ButtonState::Down) {
      ++held_;
    } else if (held_ > 0) {
      --held_;
    }
  };
  if (const auto* b = event.get_if<InputEvent::MouseButton>()) press(b->state);
  if (const auto* k = event.get_if<InputEvent::Key>()) press(k->state);
  if (event.get_if<InputEvent::AllKeysUp>()) held_ = 0;
  return {};
}

media::InputResult<void> RecordingSink::release_all() {
  held_ = 0;
  return {};
}

ReleaseOutcome RecordingSink::release_all_with(protocol::AllKeysUpReason reason) {
  held_ = 0;
  ReleaseOutcome out;
  out.reason = reason;
  return out;
}

void InputPump::inject(const InputEvent& event) {
  if (!sink_->inject(event).ok()) ++inject_errors_;
}

void InputPump::release_all(protocol::AllKeysUpReason reason) {
  ++all_keys_up_;
  if (!sink_->release_all_with(reason).result.ok()) ++inject_errors_;
}

void InputPump::reset_sequences() {
  last_seq_.reset();
  last_move_seq_.reset();
}

void InputPump::handle(const InputEvent& event) {
  if (const auto* move = event.get_if<InputEvent::MouseMove>()) {
    // Gaps between moves release nothing: 4 then 9 are both applied, and a later 7 is stale.
    if (last_move_seq_ && move->seq <= *last_move_seq_) {
      ++moves_stale_;
      return;
    }
    last_move_seq_ = move->seq;
    inject(event);
    ++moves_applied_;
    return;
  }
  // Carried out whatever its number, and last_seq_ stays as it was.
  if (const auto* up = event.get_if<InputEvent::AllKeysUp>()) {
    release_all(up->reason);
    return;
  }
  const std::uint64_t seq = event.seq();
  if (!last_seq_) {
    last_seq_ = seq;
    inject(event);
    ++applied_;
    return;
  }
  const std::uint64_t last = *last_seq_;
  // A gap releases everything held before the event that revealed it is applied.
  if (seq > last && seq - last > 1) {
    // With 5 applied last, event 8 releases everything first, as an Up may be among the missing 6
    // and 7.
    ++gaps_;
    release_all(protocol::AllKeysUpReason::Other);
  }
  if (seq == last) return;
  if (seq < last) {
    ++stale_;
    return;
  }
  last_seq_ = seq;
  inject(event);
  ++applied_;
}

InputStat InputPump::stats() {
  // An event whose injection failed counts both as applied and as an inject error.
  return InputStat{moves_applied_ + applied_, moves_stale_ + stale_, gaps_, all_keys_up_, sink_->held_count(),
                   inject_errors_};
}

InputStat input_stats(const SharedInputPump& pump) {
  if (!pump) return {};
  return pump->lock()->stats();
}

}  // namespace engine
