/*
 * Turns enum values and association events into short text. The enum overloads return string
 * literals, so their pointers stay valid for the whole run. The event overload instead builds a
 * new string, letting std::visit pick the EventName operator for the alternative held.
 */
#include "rtc/sctp/association.hpp"
#include "rtc/sctp/association_event.hpp"

namespace rtc::sctp {

const char* to_string(Role role) {
  switch (role) {
    case Role::Client: return "client";
    case Role::Server: return "server";
  }
  // Reached by a value outside the enumerators; with no default case, compilers can warn when a
  // new enumerator is not handled.
  return "unknown";
}

const char* to_string(ReliabilityType type) {
  switch (type) {
    case ReliabilityType::Reliable: return "reliable";
    case ReliabilityType::Retransmits: return "retransmits";
    case ReliabilityType::Lifetime: return "lifetime";
  }
  return "unknown";
}

const char* to_string(AssociationState state) {
  switch (state) {
    case AssociationState::Connecting: return "connecting";
    case AssociationState::Connected: return "connected";
    case AssociationState::Closed: return "closed";
  }
  return "unknown";
}

namespace {
// std::visit needs a matching call operator for every alternative, so an event type added without
// one here stops the build.
struct EventName {
  std::string operator()(const Connected&) const { return "connected"; }
  std::string operator()(const HandshakeFailed& e) const { return "handshake failed: " + e.reason; }
  std::string operator()(const Lost& e) const { return "lost: " + e.reason; }
  std::string operator()(const StreamReadable& e) const { return "stream readable " + std::to_string(e.stream_id); }
  std::string operator()(const StreamClosed& e) const { return "stream closed " + std::to_string(e.stream_id); }
  // Stream 3 with 1024 bytes gives "buffered amount decreased 3 by 1024".
  std::string operator()(const BufferedAmountDecreased& e) const {
    return "buffered amount decreased " + std::to_string(e.stream_id) + " by " + std::to_string(e.bytes);
  }
  std::string operator()(const BufferedAmountLow& e) const { return "buffered amount low " + std::to_string(e.stream_id); }
  std::string operator()(const BufferedAmountHigh& e) const {
    return "buffered amount high " + std::to_string(e.stream_id);
  }
  std::string operator()(const Drained&) const { return "drained"; }
};
}  // namespace

std::string to_string(const AssociationEvent& event) { return std::visit(EventName{}, event); }

}  // namespace rtc::sctp
