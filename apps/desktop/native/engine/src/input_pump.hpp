// The host's input pump: decides for each input event the controller sent whether it is applied,
// dropped as stale or repeated, or whether a gap in the reliable stream first releases everything
// held, and applies it through an InputSink. The engine thread owns it (behind "input pump", shared
// with the session observer); a SendSinkAdapter pump takes "send sink" inside "input pump".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/named_mutex.hpp"
#include "engine_handle/metrics_snapshot.hpp"
#include "input/input_injector.hpp"
#include "protocol/input_event.hpp"

namespace engine {

using media::InputError;
using media::ReleaseOutcome;

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual media::InputResult<void> inject(const protocol::InputEvent& event) = 0;
  virtual media::InputResult<void> release_all() = 0;
  virtual std::uint64_t held_count() = 0;
  virtual ReleaseOutcome release_all_with(protocol::AllKeysUpReason reason) = 0;
};

using SharedSendSink = std::shared_ptr<base::Guarded<media::InputInjector>>;

// SendSinkAdapter drives the engine's injector, taking "send sink" for each call.
class SendSinkAdapter final : public InputSink {
 public:
  explicit SendSinkAdapter(SharedSendSink sink) : sink_(std::move(sink)) {}
  media::InputResult<void> inject(const protocol::InputEvent& event) override;
  media::InputResult<void> release_all() override;
  std::uint64_t held_count() override;
  ReleaseOutcome release_all_with(protocol::AllKeysUpReason reason) override;

 private:
  SharedSendSink sink_;
};

// RecordingSink injects nothing and follows how many keys and buttons would be held.
class RecordingSink final : public InputSink {
 public:
  media::InputResult<void> inject(const protocol::InputEvent& event) override;
  media::InputResult<void> release_all() override;
  std::uint64_t held_count() override { return held_; }
  ReleaseOutcome release_all_with(protocol::AllKeysUpReason reason) override;

 private:
  std::uint64_t held_ = 0;
};

class InputPump {
 public:
  explicit InputPump(std::unique_ptr<InputSink> sink) : sink_(std::move(sink)) {}

  // handle() applies one received event (pointer moves and the reliable stream keep separate
  // sequence numbers; a gap in the reliable stream releases everything before the event is applied).
  void handle(const protocol::InputEvent& event);
  // release_all() counts one all-keys-up and releases everything held with the reason.
  void release_all(protocol::AllKeysUpReason reason);
  // reset_sequences() forgets the sequence numbers seen, for a new session whose controller numbers
  // its events afresh.
  void reset_sequences();
  InputStat stats();

 private:
  void inject(const protocol::InputEvent& event);

  std::optional<std::uint64_t> last_seq_;
  std::optional<std::uint64_t> last_move_seq_;
  std::unique_ptr<InputSink> sink_;
  std::uint64_t moves_applied_ = 0;
  std::uint64_t moves_stale_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t stale_ = 0;
  std::uint64_t gaps_ = 0;
  std::uint64_t all_keys_up_ = 0;
  std::uint64_t inject_errors_ = 0;
};

using SharedInputPump = std::shared_ptr<base::Guarded<InputPump>>;

// input_stats() is the pump's statistics under "input pump", all zero without a pump.
InputStat input_stats(const SharedInputPump& pump);

}  // namespace engine
