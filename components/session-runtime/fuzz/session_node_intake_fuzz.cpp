// Drives one dual-role session node with arbitrary commands, inbound envelopes and transport events.
// Nothing may crash, and each machine holds at most one armed timer at any moment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/session_fakes.hpp"
#include "session_runtime/session_node.hpp"

namespace {

using node::SessionNode;
using protocol::SignalingBody;

// Past the end next() gives 0 instead of failing, so an operation cut short by the end of the
// input still gets all its operands. Only more() ends the run.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t next() { return pos < size ? data[pos++] : 0; }
};

const char* const kDevices[] = {"p1", "p2", "me"};

// The capability byte is consumed for every kind, even those that do not send it, so each body
// takes at least one byte after its kind.
SignalingBody body_of(std::uint8_t kind, Reader& in) {
  protocol::Capabilities caps;
  caps.features.bits = in.next();
  switch (kind % 12) {
    case 0: return SignalingBody::Register{caps};
    case 1: return SignalingBody::Heartbeat{};
    case 2: return SignalingBody::ConnectRequest{caps};
    case 3: return SignalingBody::Accept{"secret"};
    case 4: return SignalingBody::Reject{static_cast<protocol::SignalingRejectReason>(in.next() % 4)};
    case 5: return SignalingBody::Offer{"v=0 offer"};
    case 6: return SignalingBody::Answer{"v=0 answer"};
    // Braced initialisers are evaluated left to right, so the first byte picks the candidate text
    // and the second the line index. A first byte divisible by 4 gives an empty candidate.
    case 7: return SignalingBody::IceCandidate{in.next() % 4 ? "candidate:x" : "", "0", in.next()};
    case 8: return SignalingBody::IceComplete{};
    case 9: return SignalingBody::Cancel{};
    case 10: return SignalingBody::Disconnect{};
    default: return SignalingBody::Error{in.next(), "detail"};
  }
}

// kind is reduced modulo 7, so 0 to 5 pick the listed cases and 6 falls to the error, whose text
// looks like SDP material.
node::TransportEvent event_of(std::uint8_t kind, Reader& in) {
  using E = node::TransportEvent;
  switch (kind % 7) {
    case 0: return E::Message{static_cast<node::ChannelKind>(in.next() % 5),
                              in.next() % 2 ? protocol::ControlMessage(protocol::ControlMessage::Hello{})
                                            : protocol::ControlMessage(protocol::ControlMessage::Goodbye{})};
    case 1: return E::ChannelsReady{};
    case 2: return E::ChannelOpen{};
    case 3: return E::StateChanged{static_cast<node::TransportState>(in.next() % 6)};
    case 4: return E::VideoTrackReady{};
    case 5: return E::LocalCandidate{"candidate:local", "0", 0};
    default: return E::Error{"a=ice-pwd:secret"};
  }
}

}  // namespace

// Clock, hub, link and node are built anew for each input and time moves only through an
// operation, so state from one input does not carry over into the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clock = std::make_shared<node::ManualSessionClock>(0);
  node::testing::SignalingHub hub;
  auto link = std::make_shared<node::testing::LinkState>();
  node::testing::RecordingObserver obs;
  SessionNode n("me", node::SessionTimings{}, clock, hub.client("me"));
  Reader in{data, size};
  int message = 0;
  while (in.more()) {
    const std::uint8_t op = in.next();
    // Any byte is a valid operation, in any order, so commands also arrive in states where they
    // make no sense. Remainder 13 takes the default case.
    switch (op % 14) {
      case 0: n.start_host(obs, {}); break;
      case 1: n.start_controller(obs, {}); break;
      case 2: n.connect(obs, kDevices[in.next() % 3]); break;
      case 3: n.accept_consent(obs, "fresh"); break;
      case 4: n.reject_consent(obs); break;
      case 5: n.cancel_connect(obs); break;
      case 6: n.controller_disconnect(obs); break;
      case 7: n.stop_host(obs); break;
      case 8: {
        protocol::SignalingEnvelope e;
        e.from_device_id = kDevices[in.next() % 3];
        e.to_device_id = "me";
        // A small id space, so that repeated ids occur.
        e.message_id = "m" + std::to_string(in.next() % 8 == 0 ? 0 : ++message);
        const std::uint8_t sid = in.next() % 3;
        // Covers the node's current session id, a fixed foreign one and none at all.
        e.session_id = sid == 0 ? n.session_id() : sid == 1 ? std::optional<std::string>("s-x") : std::nullopt;
        e.body = body_of(in.next(), in);
        hub.client(e.from_device_id)->send(std::move(e)).ignore_error();  // the hub accepts everything
        break;
      }
      case 9: link->side[in.next() % 2].events.push_back(event_of(in.next(), in)); break;
      // One step moves the clock by 0 to 51,000 ms (255 * 200) in multiples of 200, so a single
      // byte can jump over several deadlines.
      case 10: clock->advance(static_cast<std::uint64_t>(in.next()) * 200); break;
      case 11: n.attach_transport(std::make_unique<node::testing::FakeTransport>(link, in.next() % 2)); break;
      case 12: n.drop_transport(); break;
      default: n.abort_session(obs, "aborted"); break;
    }
    // Timers and transport are served after every operation, so what it caused is carried out
    // before the next byte is read.
    n.poll_timers(obs);
    n.pump_transport(obs);
    // The node has two machines, host and controller, hence the limit of 2. abort() makes the
    // fuzzer report the input as a crash.
    if (n.timers().size() > 2) std::abort();  // each machine arms at most one timer at a time
  }
  return 0;
}
