/*
 * Picks the receiving side from the envelope's body kind or, for kinds that either side sends,
 * from the last mark under the same key.
 */
#include "signaling_router.hpp"

namespace node {

bool SignalingRouter::for_host(const protocol::SignalingEnvelope& envelope) {
  using Kind = protocol::SignalingBodyKind;
  std::pair<std::string, std::string> key{envelope.session_id.value_or(""), envelope.from_device_id};
  switch (envelope.body.kind()) {
    case Kind::Register:
    case Kind::Heartbeat:
      return true;
    case Kind::ConnectRequest:
    case Kind::Offer:
    case Kind::Cancel:
      // The newest mark wins: an offer after an answer under one key turns false back to true.
      roles_.lock()->insert_or_assign(std::move(key), true);
      return true;
    case Kind::Accept:
    case Kind::Reject:
    case Kind::Answer:
      roles_.lock()->insert_or_assign(std::move(key), false);
      return false;
    case Kind::IceCandidate:
    case Kind::IceComplete:
    case Kind::Disconnect:
    case Kind::Error: {
      // Held until it->second is read, since another thread may overwrite that entry.
      auto roles = roles_.lock();
      auto it = roles->find(key);
      return it == roles->end() ? true : it->second;
    }
  }
  return true;
}

}  // namespace node
