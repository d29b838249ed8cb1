#include "signaling_actor.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "signaling_client/signaling_url.hpp"
#include "signaling_client/ws_link.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "signaling_frames.hpp"
#include "signaling_http.hpp"

namespace node {

void handle_service_frame(std::string_view text, LinkState& link) {
  auto read = read_server_frame(text);
  if (!read.ok()) return;  // not a frame: ignored, the link stays
  ServerFrameWire& frame = *read;
  if (frame.op == "deliver") {
    if (link.intake != Intake::Open) return;  // comes again after the resume
    if (!frame.seq || !frame.envelope) return;
    auto envelope = read_envelope_v1(*frame.envelope);
    if (!envelope) return;
    const std::uint64_t seq = *frame.seq;
    // A seq below the cursor means the service started numbering again (it restarted): accept it.
    // So does a first delivery since hello_ok at the cursor: for a cursor it knows, the service
    // delivers only what follows it.
    const bool renumbered = seq < link.cursor || (link.after_hello && seq == link.cursor);
    link.after_hello = false;
    const std::uint64_t base = renumbered ? 0 : link.cursor;
    if (seq == base) {
      link.cursor = seq;  // already taken on this link
      return;
    }
    {
      auto inbound = link.shared.inbound.lock();
      if (inbound->size() >= kInboundCapacity) {
        // Neither queued nor acknowledged: the service keeps it for the resume.
        link.intake = Intake::Overflowed;
        return;
      }
      inbound->emplace_back(seq, std::move(*envelope));
    }
    link.shared.add_received(1);
    link.cursor = seq;
  } else if (frame.op == "hello_ok") {
    // The service has fewer envelopes than last_seq names, or names another run: it restarted and
    // numbers from 1 again. The next hello and poll ask from the start, so that a link that drops
    // before its deliveries are read does not come back with a cursor the new run may take for its own.
    const bool new_run = frame.run && link.shared.note_run(*frame.run);
    if (new_run || (frame.latest_seq && *frame.latest_seq < link.shared.last_seq.load())) link.shared.last_seq.store(0);
    if (link.intake == Intake::Resuming) link.intake = Intake::Open;
    link.after_hello = true;
  } else if (frame.op == "send_result") {
    auto ticket = link.pending.take(frame.message_id.value_or(""));
    if (!ticket) return;
    link.shared.answer(*ticket, ws_send_result_reply(frame));
  }
}

bool resume_due(const LinkState& link) {
  return link.intake == Intake::Overflowed && link.shared.inbound.lock()->empty();
}

namespace {

class SignalingActor {
 public:
  explicit SignalingActor(ActorSetup setup) : setup_(std::move(setup)), link_state_(*setup_.shared) {
    backoff_ = timings().backoff_initial;
  }

  void run() {
    while (true) {
      if (!link_ && !connect_or_pause()) break;
      if (!link_) continue;
      if (!drain_connected()) break;
      if (resume_due(link_state_)) resume();
      read_step();
    }
    exit();
  }

 private:
  const SignalingTimings& timings() const { return setup_.options.timings; }
  SignalingShared& shared() { return *setup_.shared; }

  // connect_or_pause(): one connection attempt (after the pause when the last link was short-lived);
  // after a failure, the pause and the queued commands over HTTP. False when the actor must end.
  bool connect_or_pause() {
    if (pause_first_) {
      pause_first_ = false;
      if (!pause_and_drain()) return false;
    }
    link_state_.cursor = shared().last_seq.load();
    link_state_.after_hello = false;
    link_state_.intake = Intake::Open;
    if (connect_attempt()) {
      last_ping_ = base::monotonic_now();
      link_up_at_ = last_ping_;
      if (!after_short_link_) backoff_ = timings().backoff_initial;
      return true;
    }
    return pause_and_drain();
  }

  // pause_and_drain(): the back-off pause, then every queued command (Sends over HTTP). False when the
  // actor must end.
  bool pause_and_drain() {
    pause(backoff_);
    backoff_ = std::min(backoff_ * 2, timings().backoff_max);
    while (true) {
      std::optional<SignalingCommand> command;
      const base::RecvOutcome outcome = setup_.commands->try_recv(command);
      if (outcome == base::RecvOutcome::Empty) return true;
      // Nobody can send any more: the client was released (its Stop may not have fitted the queue).
      if (outcome == base::RecvOutcome::Closed) return false;
      if (auto* send = std::get_if<SendCommand>(&*command)) {
        shared().answer(send->ticket, http_send(setup_.config, setup_.options, shared(), send->envelope));
      } else if (std::holds_alternative<StopCommand>(*command)) {
        return false;
      }
      // Acks are dropped while the link is down: HTTP polls acknowledge on their own.
    }
  }

  void pause(base::Duration duration) {
    if (setup_.options.pause) {
      setup_.options.pause(duration);
    } else {
      // Wakes early once the client is released, so that a stop does not wait out the pause.
      setup_.commands->wait_sender_closed(duration);
    }
  }

  bool connect_attempt() {
    auto endpoint = parse_ws_url(signaling_ws_url(setup_.config));
    if (!endpoint.ok()) {
      shared().note_attempt_failed(endpoint.error().message);
      return false;
    }
    WsConnectOptions options;
    options.authorization = "Bearer " + setup_.config.bearer_token;
    options.ca_file = setup_.options.ca_file;
    options.connect_timeout = timings().connect_timeout;
    options.write_timeout = timings().ws_write_timeout;
    options.max_message_bytes = kMaxWsMessageBytes;
    options.silence_limit = timings().link_silence;
    auto link = WsLink::connect(*endpoint, options);
    if (!link.ok()) {
      // The reason says why the service cannot be reached, once the HTTP fallback fails as well.
      shared().note_attempt_failed(link.error().message);
      return false;
    }
    // The hello waits for a poll that runs, and tells the cursor as the poll left it (IntakeTurn).
    shared().begin_link();
    link_state_.cursor = shared().last_seq.load();
    const bool hello_written = (*link)->write_text(hello_frame(setup_.config.device_id, link_state_.cursor)).ok();
    if (hello_written) shared().ws_up.store(true);
    shared().end_link();
    if (!hello_written) {
      shared().note_attempt_failed("hello not written");
      return false;
    }
    shared().note_link(true);
    link_ = std::move(link).value();
    // A queued command ends the 50 ms read wait at once, so sends do not wait out the read.
    setup_.commands->set_waker([waker = link_->waker()]() mutable { waker.wake(); });
    return true;
  }

  // drain_connected(): every queued command, written on the link. False when the actor must end.
  bool drain_connected() {
    while (link_) {
      std::optional<SignalingCommand> command;
      const base::RecvOutcome outcome = setup_.commands->try_recv(command);
      if (outcome == base::RecvOutcome::Empty) return true;
      if (outcome == base::RecvOutcome::Closed) return false;
      if (auto* send = std::get_if<SendCommand>(&*command)) {
        write_send(*send);
      } else if (auto* ack = std::get_if<AckCommand>(&*command)) {
        if (!link_->write_text(ws_ack_frame(ack->seq)).ok()) drop_link();
      } else {
        link_->write_close();
        drop_link();
        return false;
      }
    }
    return true;
  }

  void write_send(SendCommand& send) {
    const nlohmann::json envelope = protocol::serialize(send.envelope);
    auto written = link_->write_text(send_frame(envelope));
    if (!written.ok()) {
      shared().answer(send.ticket, SendReply::fail("signaling ws: " + written.error().message));
      drop_link();
      return;
    }
    auto id = envelope.find("message_id");
    if (id == envelope.end() || !id->is_string()) {
      shared().answer(send.ticket, SendReply::fail("missing message_id"));
      return;
    }
    link_state_.pending.add(id->get<std::string>(), send.ticket);
  }

  // resume(): everything taken on this link has been handed over; ask for what followed it again.
  void resume() {
    if (!link_->write_text(hello_frame(setup_.config.device_id, link_state_.cursor)).ok()) {
      drop_link();
      return;
    }
    link_state_.intake = Intake::Resuming;
  }

  void read_step() {
    if (!link_) {
      link_down("connection lost");
      std::this_thread::sleep_for(timings().link_lost_pause);
      return;
    }
    WsLink::ReadResult message = link_->read(timings().read_wait);
    switch (message.kind) {
      case WsLink::ReadKind::Text:
        handle_service_frame(message.text, link_state_);
        return;
      case WsLink::ReadKind::Binary:
        return;
      case WsLink::ReadKind::Close:
        // The link layer has already answered the close message.
        drop_link();
        link_down("connection closed");
        return;
      case WsLink::ReadKind::Timeout:
        if (base::monotonic_now() - last_ping_ >= timings().ping_interval) {
          if (link_->write_ping().ok()) {
            last_ping_ = base::monotonic_now();
          } else {
            link_->write_close();
            drop_link();
            link_down("write failed");
          }
        }
        return;
      case WsLink::ReadKind::Error:
        link_->write_close();
        drop_link();
        link_down("connection error");
        return;
      case WsLink::ReadKind::Silent:
        // Nothing answers on a dead path: no close handshake to wait out.
        drop_link();
        link_down("connection error", true);
        return;
    }
  }

  void drop_link() {
    setup_.commands->set_waker({});
    link_.reset();
  }

  // link_down(): `silent` when the link was dropped because nothing was heard on it.
  void link_down(const std::string& text, bool silent = false) {
    shared().ws_up.store(false);
    shared().note_link(false, silent);
    link_state_.pending.fail_all(text);
    after_short_link_ = base::monotonic_now() - link_up_at_ < timings().stable_link;
    if (after_short_link_) {
      pause_first_ = true;
    } else {
      backoff_ = timings().backoff_initial;
    }
  }

  void exit() {
    drop_link();
    // Pending replies and queued commands are dropped unanswered: their senders see a timeout.
    auto left = setup_.commands->close_receiver();
    left.clear();
  }

  ActorSetup setup_;
  LinkState link_state_;
  std::unique_ptr<WsLink> link_;
  base::Instant last_ping_{};
  base::Instant link_up_at_{};
  base::Duration backoff_{};
  bool after_short_link_ = false;  // the last link ended before it had lasted stable_link
  bool pause_first_ = false;       // the next attempt waits out the back-off first
};

}  // namespace

void run_signaling_actor(ActorSetup setup) { SignalingActor(std::move(setup)).run(); }

}  // namespace node
