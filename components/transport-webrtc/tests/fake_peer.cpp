/*
 * Plays a peer connection, its channels and its tracks from a script. Each peer operation is noted
 * in `calls` at once, takes its outcome from the script at that moment, and has its callback
 * posted to the manual executor or held. Incoming events and packets queue until a reader asks,
 * and each request takes one item. The factory works differently: it replies from within build()
 * and leaves what it saw in the shared script record.
 */
#include "fake_peer.hpp"

#include <utility>

namespace transport::testing {

// Uses up one scripted outcome per send, then falls back to a default Status, which is success.
// With one error in the script, the first send fails and the second succeeds.
void FakeChannel::send(base::Bytes message, Callback<base::Status> done) {
  base::Status outcome;
  if (!send_script.empty()) {
    outcome = send_script.front();
    send_script.pop_front();
  }
  // Recorded before the callback runs, and only on success, so `sent` leaves out messages whose
  // send failed.
  if (outcome.ok()) sent.push_back(std::move(message));
  executor_.post([done = std::move(done), outcome] { done(outcome); });
}

void FakeChannel::next_event(Callback<DataChannelEvent> on_event) {
  reader_ = std::move(on_event);
  deliver();
}

void FakeChannel::emit(DataChannelEvent event) {
  events_.push_back(std::move(event));
  deliver();
}

// Called from both sides, by a new reader and by a new event, so it does not matter which comes
// first. One reader is paired with one event; the rest stay queued in order until next_event() is
// called again.
void FakeChannel::deliver() {
  if (!reader_ || events_.empty()) return;
  // Empties the slot before posting, so the callback can arm the next read itself and
  // reader_waiting() reports only an unserved request.
  auto reader = std::exchange(reader_, {});
  DataChannelEvent event = std::move(events_.front());
  events_.pop_front();
  executor_.post([reader = std::move(reader), event = std::move(event)]() mutable { reader(std::move(event)); });
}

void FakeTrack::write_rtp(std::vector<OutgoingRtp> packets, Callback<WriteOutcome> done) {
  // A silent write does not record its packets; its callback stays here until drop_held().
  if (silent) {
    held_.push_back(std::move(done));
    return;
  }
  WriteOutcome outcome;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The index restarts with each call and the setting is not used up. With fail_at 2 and five
    // packets, packets 0 and 1 are recorded, `written` is 2 and the status is an error; a call
    // with two packets or fewer succeeds.
    if (fail_at && *fail_at == i) {
      outcome.status = base::io_error("track closed");
      break;
    }
    written.push_back(std::move(packets[i]));
    ++outcome.written;
  }
  executor_.post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

void FakeRemoteTrack::read(Callback<std::optional<base::Result<rtc::rtp::Packet>>> on_packet) {
  reader_ = std::move(on_packet);
  deliver();
}

void FakeRemoteTrack::push(rtc::rtp::Packet packet) {
  packets_.emplace_back(base::Result<rtc::rtp::Packet>(std::move(packet)));
  deliver();
}

void FakeRemoteTrack::end() {
  // The empty optional marks the end of the track. It queues behind packets already pushed, so
  // those are read first.
  packets_.emplace_back(std::nullopt);
  deliver();
}

void FakeRemoteTrack::deliver() {
  if (!reader_ || packets_.empty()) return;
  auto reader = std::exchange(reader_, {});
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  executor_.post([reader = std::move(reader), packet = std::move(packet)]() mutable { reader(std::move(packet)); });
}

std::optional<std::string> FakePeer::error_for(const std::string& op) const {
  // Looking up an error does not remove it: the operation keeps failing until the test changes
  // `errors`.
  auto it = errors.find(op);
  if (it == errors.end()) return std::nullopt;
  return it->second;
}

template <class T>
void FakePeer::answer(const std::string& op, Callback<T> done, T value) {
  // Noted before the silent check, so an operation that never answers still shows up in `calls`.
  calls.push_back(op);
  if (silent.count(op) != 0) {
    // Callbacks of different types share one list as shared_ptr<void>, which still destroys each
    // with its real type. The prepared value is discarded.
    held_.push_back(std::make_shared<Callback<T>>(std::move(done)));
    return;
  }
  executor_.post([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

namespace {
template <class T>
base::Result<T> or_error(std::optional<std::string> error, T value) {
  if (error) return base::internal_error(*error);
  return value;
}
base::Status status_of(std::optional<std::string> error) {
  if (error) return base::internal_error(*error);
  return {};
}
}  // namespace

void FakePeer::close(Callback<base::Status> done) { answer<base::Status>("close", std::move(done), status_of(error_for("close"))); }

void FakePeer::restart_ice(Callback<base::Status> done) {
  answer<base::Status>("restart_ice", std::move(done), status_of(error_for("restart_ice")));
}

void FakePeer::create_offer(Callback<base::Result<SessionDescription>> done) {
  answer<base::Result<SessionDescription>>("create_offer", std::move(done),
                                           or_error(error_for("create_offer"), SessionDescription{SdpType::Offer, offer_sdp}));
}

void FakePeer::create_answer(Callback<base::Result<SessionDescription>> done) {
  answer<base::Result<SessionDescription>>(
      "create_answer", std::move(done), or_error(error_for("create_answer"), SessionDescription{SdpType::Answer, answer_sdp}));
}

void FakePeer::set_local_description(SessionDescription description, Callback<base::Status> done) {
  auto error = error_for("set_local_description");
  // Stored at call time, before the reply is posted and even if the operation is silent. A
  // scripted error leaves the earlier description in place.
  if (!error) local = description;
  answer<base::Status>("set_local_description", std::move(done), status_of(error));
}

void FakePeer::set_remote_description(SessionDescription description, Callback<base::Status> done) {
  auto error = error_for("set_remote_description");
  if (!error) remote = description;
  answer<base::Status>("set_remote_description", std::move(done), status_of(error));
}

void FakePeer::local_description(Callback<std::optional<SessionDescription>> done) {
  // This reply type carries no error, so only `silent` changes the outcome; an empty optional
  // means none was set.
  answer<std::optional<SessionDescription>>("local_description", std::move(done), local);
}

void FakePeer::remote_description(Callback<std::optional<SessionDescription>> done) {
  answer<std::optional<SessionDescription>>("remote_description", std::move(done), remote);
}

void FakePeer::add_ice_candidate(CandidateInit candidate, Callback<base::Status> done) {
  auto error = error_for("add_ice_candidate");
  if (!error) candidates.push_back(candidate);
  answer<base::Status>("add_ice_candidate", std::move(done), status_of(error));
}

void FakePeer::create_data_channel(std::string label, DataChannelOptions options,
                                   Callback<base::Result<std::shared_ptr<DataChannelHandle>>> done) {
  // Errors are keyed by label, so "create_data_channel:a" fails only channel "a". `silent` and
  // `calls` use the bare name and cover every label.
  auto error = error_for("create_data_channel:" + label);
  // Declared as the handle type so that or_error() deduces the Result the callback expects.
  std::shared_ptr<DataChannelHandle> channel;
  if (!error) {
    auto fake = std::make_shared<FakeChannel>(executor_, label);
    channels.push_back(fake);
    channels_created.emplace_back(label, options);
    channel = fake;
  }
  answer<base::Result<std::shared_ptr<DataChannelHandle>>>("create_data_channel", std::move(done), or_error(error, channel));
}

void FakePeer::add_track(LocalTrackSpec spec, Callback<base::Result<AddedTrack>> done) {
  // The spec is recorded and `track` replaced even when an error is scripted for add_track.
  tracks_added.push_back(spec);
  track = std::make_shared<FakeTrack>(executor_);
  AddedTrack added;
  added.track = track;
  // Reads `codecs` and the script when it is called, not when the track is added. It holds a plain
  // pointer to this peer, so it must not be called after the peer is gone.
  added.parameters = [this](Callback<base::Result<std::vector<CodecInfo>>> reply) {
    answer<base::Result<std::vector<CodecInfo>>>("get_parameters", std::move(reply), or_error(error_for("get_parameters"), codecs));
  };
  answer<base::Result<AddedTrack>>("add_track", std::move(done), or_error(error_for("add_track"), added));
}

void FakePeer::add_video_transceiver(MediaDirection direction, Callback<base::Status> done) {
  // Leaves two entries in `calls`, the direction and then "add_transceiver"; the script looks only
  // at the second.
  calls.push_back(direction == MediaDirection::RecvOnly ? "transceiver:recvonly" : "transceiver:other");
  answer<base::Status>("add_transceiver", std::move(done), status_of(error_for("add_transceiver")));
}

void FakePeer::get_stats(Callback<LinkReport> done) { answer<LinkReport>("get_stats", std::move(done), report); }

base::Status FakeFactory::prepare(const PeerSetup& setup) {
  script_->prepared = setup;
  if (script_->prepare_error) return base::internal_error(*script_->prepare_error);
  return {};
}

void FakeFactory::build(Executor&, std::shared_ptr<PeerEventHandler> handler,
                        ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>> reply) {
  // Stored before the outcome is chosen, so a test can raise events even when the build fails or
  // stays silent.
  script_->events = std::move(handler);
  if (script_->build_silent) {
    // Moved into the script record, so the pending reply can outlive this factory.
    script_->held.emplace(std::move(reply));
    return;
  }
  if (script_->build_error) {
    reply.send(base::internal_error(*script_->build_error));
    return;
  }
  reply.send(std::shared_ptr<PeerConnectionHandle>(peer_));
}

}  // namespace transport::testing
