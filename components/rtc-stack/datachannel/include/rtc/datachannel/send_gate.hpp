// SendGate<Ticket>: the application's sends on one data channel, from the call to the channel.
//
// A send made while the channel is still opening waits, in order, and goes once it opens. A closed
// channel refuses every send with "data channel closed", those that waited included. An open channel
// refuses a message while the bytes it accepted and the peer has not acknowledged yet (its buffered
// amount) would pass kSendBufferLimit with it, with kSendBufferFull; it always takes a message when
// nothing waits for an acknowledgement, so one larger than the limit still goes on its own.
//
// Sans-IO and generic in the owner's Ticket: what the owner completes with a send's outcome (a
// callback, a request id). Drain rule: after submit(), open() and close(), take poll() until it gives
// nothing, passing the channel's buffered amount at that moment each time: hand a Release's message to
// the channel (which adds it to the amount the next poll() sees) and complete its ticket with the
// channel's answer; complete a Refusal's ticket with its error. One thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace rtc::datachannel {

// A channel refuses a message while this many bytes wait for the peer's acknowledgement.
inline constexpr std::uint64_t kSendBufferLimit = 1024 * 1024;
inline constexpr const char* kSendBufferFull = "data channel send buffer full";
inline constexpr const char* kSendChannelClosed = "data channel closed";

enum class SendGateState { Opening, Open, Closed };

inline const char* to_string(SendGateState state) {
  switch (state) {
    case SendGateState::Opening: return "opening";
    case SendGateState::Open: return "open";
    case SendGateState::Closed: return "closed";
  }
  return "unknown";
}

template <class Ticket>
class SendGate {
 public:
  struct Release {  // goes to the channel now
    Ticket ticket;
    base::Bytes message;
  };
  struct Refusal {  // never reaches the channel
    Ticket ticket;
    base::Error error;
  };
  using Step = std::variant<Release, Refusal>;

  // submit() queues one send behind those before it; poll() decides its fate.
  void submit(Ticket ticket, base::Bytes message) { queued_.push_back(Release{std::move(ticket), std::move(message)}); }
  // open(): the channel opened; what waited goes. Nothing happens to a closed gate.
  void open() {
    if (state_ == SendGateState::Opening) state_ = SendGateState::Open;
  }
  // close(): the channel closed, for good; what waited and what comes later is refused.
  void close() { state_ = SendGateState::Closed; }

  // poll() gives the oldest queued send's fate; nothing while the channel opens or nothing is queued.
  std::optional<Step> poll(std::uint64_t buffered_amount) {
    if (state_ == SendGateState::Opening || queued_.empty()) return std::nullopt;
    Release next = std::move(queued_.front());
    queued_.pop_front();
    if (state_ == SendGateState::Closed) return Refusal{std::move(next.ticket), base::state_error(kSendChannelClosed)};
    if (buffered_amount > 0 && buffered_amount + next.message.size() > kSendBufferLimit) {
      return Refusal{std::move(next.ticket), base::state_error(kSendBufferFull)};
    }
    return next;
  }

  SendGateState state() const { return state_; }
  std::size_t queued() const { return queued_.size(); }

 private:
  SendGateState state_ = SendGateState::Opening;
  std::deque<Release> queued_;  // oldest first
};

}  // namespace rtc::datachannel
