// The driver's side of a peer connection: datagrams and messages in, datagrams, messages and events
// out, timers. A closed connection takes nothing in and has no deadline.
#include "peer_connection_core.hpp"

namespace peerlink::detail {

// Passes input to the pipeline and hands its output back one item per poll. poll_event() also
// updates the connection state from the transport events that pass through it, so a driver has to
// keep polling for that state to advance.
void PeerConnectionCore::handle_read(TaggedDatagram datagram) {
  if (closed()) return;
  pipeline_.handle_read(std::move(datagram));
}

void PeerConnectionCore::handle_write(RTCMessage message) {
  if (closed()) return;
  pipeline_.handle_write(std::move(message));
}

// Not stopped by close(): the farewell that close() flushed still has to be fetched.
std::optional<TaggedDatagram> PeerConnectionCore::poll_write() { return pipeline_.poll_transmit(); }

std::optional<RTCPeerConnectionEvent> PeerConnectionCore::poll_event() {
  // The whole batch moves to events_ first, behind what is already queued, and then one event
  // leaves from the front.
  for (auto& e : pipeline_.poll_events()) {
    if (auto* record = std::get_if<PeerConnectionEventRecord>(&e.kind)) {
      // Updated before the ICE event is queued, so a resulting PeerConnectionStateChange comes
      // ahead of it.
      if (std::holds_alternative<IceConnectionStateChange>(record->event)) update_connection_state();
      queue(std::move(record->event));
    } else if (std::holds_alternative<DtlsHandshakeComplete>(e.kind) ||
               std::holds_alternative<DtlsTransportStateChange>(e.kind)) {
      update_connection_state();
    }
  }
  if (events_.empty()) return std::nullopt;
  RTCPeerConnectionEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<RTCMessage> PeerConnectionCore::poll_read() { return pipeline_.poll_read(); }

std::optional<RTCMessage> PeerConnectionCore::poll_data_channel_read() {
  return pipeline_.poll_data_channel_read(!closed());
}

base::Status PeerConnectionCore::handle_timeout(base::Instant now) {
  if (closed()) return {};
  return pipeline_.handle_timeout(now);
}

std::optional<base::Instant> PeerConnectionCore::poll_timeout() {
  if (closed()) return std::nullopt;
  return pipeline_.poll_timeout();
}

}  // namespace peerlink::detail
