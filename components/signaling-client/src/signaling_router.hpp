// Which session machine an inbound envelope is meant for.
//
// The key is (session id or "", sender's device id). A connect_request, offer or cancel comes from a
// controller, so its key is marked for the host; accept, reject and answer come from a host and mark
// the key for the controller; ice_candidate, ice_complete, disconnect and error follow the mark (the
// host when the key was never seen). Register and heartbeat go to the host and leave the map alone.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/named_mutex.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node {

class SignalingRouter {
 public:
  // for_host() decides for one envelope and updates the map; any thread.
  bool for_host(const protocol::SignalingEnvelope& envelope);

 private:
  // Entries are never removed while the client lives.
  base::Guarded<std::map<std::pair<std::string, std::string>, bool>> roles_{"roles lock"};
};

}  // namespace node
