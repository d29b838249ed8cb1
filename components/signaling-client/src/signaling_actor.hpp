// The signaling actor: the thread "sig-<device id>" that owns the connection to the service.
//
// While it can, it keeps one WebSocket link open and writes the queued Send and Ack commands as
// frames on it; it reads deliveries, send results and hello_ok. While the link is down it carries
// Sends over HTTP and retries the link after a pause that doubles after every failed attempt.
#pragma once

#include <memory>
#include <string_view>

#include "signaling_client/remote_signaling.hpp"
#include "signaling_shared.hpp"

namespace node {

// Whether the link takes deliveries. Once the inbound queue is full, deliveries are dropped without
// moving the cursor, so nothing dropped is ever acknowledged; when the queue has been emptied the
// actor writes a new hello from the cursor, and the service sends again what followed it. Until that
// hello is answered, deliveries still in flight from before are dropped as well.
enum class Intake { Open, Overflowed, Resuming };

// LinkState: what the actor knows about the current link while it handles the service's frames.
struct LinkState {
  explicit LinkState(SignalingShared& s) : shared(s), pending(s) {}
  SignalingShared& shared;
  PendingSends pending;
  std::uint64_t cursor = 0;  // seq of the last delivery accepted or recognised as a duplicate
  Intake intake = Intake::Open;
  bool after_hello = false;  // hello_ok came and no delivery since
};

// handle_service_frame() applies one text message from the service: deliver (queue the envelope and
// move the cursor, or stop taking deliveries when the queue is full), hello_ok (reset last_seq when the
// service has fewer envelopes than we took, take deliveries again after a resume)
// and send_result (answer the waiting Send). Texts that do not read as a frame are ignored.
void handle_service_frame(std::string_view text, LinkState& link);

// resume_due() is true when the link stopped taking deliveries and the inbound queue is empty again:
// the actor then writes a hello from the cursor and marks the link Resuming.
bool resume_due(const LinkState& link);

struct ActorSetup {
  RemoteSignalingConfig config;
  RemoteSignalingOptions options;
  std::shared_ptr<SignalingShared> shared;
  std::shared_ptr<SignalingCommands> commands;
};

// run_signaling_actor() is the body of the actor thread; it returns after a Stop, or once the
// sending side of the command queue is gone and the queue is empty.
void run_signaling_actor(ActorSetup setup);

}  // namespace node
