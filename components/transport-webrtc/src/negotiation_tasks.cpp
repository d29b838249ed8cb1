/*
 * Runs the negotiation steps of a peer connection as chains of callbacks, where a step starts only
 * after the one before it has succeeded. The longer chains, controller setup and answering, live
 * in shared objects that hold the intermediate results and stay alive because the pending callback
 * owns a reference. The shorter ones carry what they need in lambda captures. The first error ends
 * a chain and becomes its reply, so a new path must send exactly one reply and then stop.
 */
#include "negotiation_tasks.hpp"

#include <utility>

#include "channel_tasks.hpp"
#include "transport_rules.hpp"

namespace transport {
namespace {

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Creates the controller's channels one after another, then the video transceiver.
class ControllerSetup : public std::enable_shared_from_this<ControllerSetup> {
 public:
  ControllerSetup(Executor& executor, std::shared_ptr<PeerConnectionHandle> pc, ChannelQueues queues,
                  std::shared_ptr<TransportShared> shared, ReplyTo<base::Result<bool>> reply)
      : executor_(executor), pc_(std::move(pc)), queues_(std::move(queues)), shared_(std::move(shared)), reply_(std::move(reply)) {}

  // Walks the queues by calling itself from the completion callback, with `index` as the only
  // progress state. An index equal to the queue count means all channels exist, so an empty list
  // goes straight to the transceiver.
  void create_channel(std::size_t index) {
    if (index == queues_.size()) {
      add_transceiver();
      return;
    }
    const node::ChannelKind kind = queues_[index]->spec().kind;
    pc_->create_data_channel(protocol::to_string(kind), channel_options(kind),
                             [self = shared_from_this(), index](base::Result<std::shared_ptr<DataChannelHandle>> channel) {
                               if (!channel.ok()) {
                                 // Ends the chain: later channels are not requested, while those
                                 // already attached are not undone here.
                                 self->reply_.send(channel.error().with_context("create_data_channel"));
                                 return;
                               }
                               // The queue gets its channel before the next one is requested, so
                               // channels and queues stay paired by index.
                               attach_channel(self->executor_, self->queues_[index], self->shared_, std::move(channel).value());
                               self->create_channel(index + 1);
                             });
  }

 private:
  // The last step, and the only one that reports success.
  void add_transceiver() {
    pc_->add_video_transceiver(MediaDirection::RecvOnly, [self = shared_from_this()](base::Status status) {
      if (!status.ok()) {
        self->reply_.send(status.error().with_context("add_transceiver"));
        return;
      }
      self->reply_.send(true);
    });
  }

  // Held by reference, so the executor must outlive the whole chain, including callbacks still
  // pending.
  Executor& executor_;
  std::shared_ptr<PeerConnectionHandle> pc_;
  ChannelQueues queues_;
  std::shared_ptr<TransportShared> shared_;
  ReplyTo<base::Result<bool>> reply_;
};

// The steps of compose_answer after the offer is applied, each continuing in its callback.
struct AnswerSteps : std::enable_shared_from_this<AnswerSteps> {
  std::shared_ptr<PeerConnectionHandle> pc;
  ReplyTo<base::Result<AnswerReply>> reply;
  // Chosen once in add_track() and kept, because the reply's stream parameters must name the same
  // number that the track was created with.
  std::uint32_t ssrc = 0;
  AddedTrack added;
  std::string answer_sdp;

  AnswerSteps(std::shared_ptr<PeerConnectionHandle> p, ReplyTo<base::Result<AnswerReply>> r)
      : pc(std::move(p)), reply(std::move(r)) {}

  // Sends the error but does not stop anything by itself; callers return right after it so that no
  // further step runs.
  void fail(const base::Error& error) { reply.send(error); }

  void add_track() {
    ssrc = next_video_ssrc();
    LocalTrackSpec spec{kVideoStreamId, kVideoTrackId, kVideoTrackLabel, ssrc, kH264MimeType, kH264ClockRate, kH264Fmtp};
    pc->add_track(std::move(spec), [self = shared_from_this()](base::Result<AddedTrack> track) {
      if (!track.ok()) return self->fail(track.error().with_context("add_track"));
      self->added = std::move(track).value();
      self->create_answer();
    });
  }

  void create_answer() {
    pc->create_answer([self = shared_from_this()](base::Result<SessionDescription> answer) {
      if (!answer.ok()) return self->fail(answer.error());
      // The text is copied out before the description is moved into set_local_description() on the
      // next line.
      self->answer_sdp = answer->sdp;
      self->pc->set_local_description(std::move(answer).value(), [self](base::Status status) {
        if (!status.ok()) return self->fail(status.error());
        self->find_payload_type();
      });
    });
  }

  // Runs once both descriptions are applied, and takes the payload type from the track's
  // parameters instead of assuming the offered constant. The first H.264 entry wins and other
  // codecs are passed over.
  void find_payload_type() {
    added.parameters([self = shared_from_this()](base::Result<std::vector<CodecInfo>> codecs) {
      if (!codecs.ok()) return self->fail(codecs.error().with_context("get_parameters"));
      for (const auto& codec : *codecs) {
        // The case must be ignored: this file registers the codec as "video/H264", which an exact
        // comparison with this spelling would reject.
        if (!equals_ignoring_case(codec.mime_type, "video/h264")) continue;
        auto video = std::make_shared<VideoTrackState>();
        video->track = self->added.track;
        video->params = VideoStreamParams{self->ssrc, codec.payload_type};
        // The text can be moved out because this is the final step and nothing reads it
        // afterwards.
        self->reply.send(AnswerReply{std::move(self->answer_sdp), std::move(video)});
        return;
      }
      self->fail(base::state_error("no negotiated H264 payload type"));
    });
  }
};

// Looks in the given description and, if `try_local` is set, once more in the local one. A missing
// description and a missing extension both count as 0. For example, a remote text without the
// extension and a local one with id 3 reply 3.
void reply_extension_id(std::optional<SessionDescription> description, std::shared_ptr<PeerConnectionHandle> pc,
                        ReplyTo<base::Result<std::uint8_t>> reply, bool try_local) {
  const std::uint8_t id = description ? find_frame_id_extension_id(description->sdp).value_or(0) : 0;
  if (id != 0 || !try_local) {
    reply.send(id);
    return;
  }
  pc->local_description([pc, reply](std::optional<SessionDescription> local) {
    // Passing false makes this the last attempt, so the function cannot keep calling itself.
    reply_extension_id(std::move(local), pc, reply, false);
  });
}

}  // namespace

DataChannelOptions channel_options(node::ChannelKind kind) {
  DataChannelOptions options;
  // Follows the queue's own policy: where a newer item replaces an older one, resending or waiting
  // for old data would be of no use. Other kinds keep the default options.
  if (queue_spec(kind).replace_oldest) {
    options.ordered = false;
    options.max_retransmits = 0;
  }
  return options;
}

void setup_role_task(Executor& executor, std::shared_ptr<PeerConnectionHandle> pc, TransportRole role, ChannelQueues queues,
                     std::shared_ptr<TransportShared> shared, ReplyTo<base::Result<bool>> reply) {
  // The host replies at once and leaves the queues and the executor untouched.
  if (role == TransportRole::Host) {
    reply.send(true);
    return;
  }
  // The object must already be owned by a shared_ptr when the first step calls shared_from_this(),
  // so the chain is started here and not in the constructor.
  auto setup = std::make_shared<ControllerSetup>(executor, std::move(pc), std::move(queues), std::move(shared), std::move(reply));
  setup->create_channel(0);
}

void compose_offer_task(std::shared_ptr<PeerConnectionHandle> pc, ReplyTo<base::Result<std::string>> reply) {
  pc->create_offer([pc, reply](base::Result<SessionDescription> offer) {
    if (!offer.ok()) {
      reply.send(offer.error());
      return;
    }
    // Copied before the offer is moved away below. The text is sent only once the local
    // description has been accepted.
    std::string text = offer->sdp;
    pc->set_local_description(std::move(offer).value(), [reply, text = std::move(text)](base::Status status) {
      if (!status.ok()) {
        reply.send(status.error());
        return;
      }
      reply.send(text);
    });
  });
}

void compose_answer_task(std::shared_ptr<PeerConnectionHandle> pc, SessionDescription offer,
                         ReplyTo<base::Result<AnswerReply>> reply) {
  // `pc` is copied and not moved, because the next line still calls through it.
  auto steps = std::make_shared<AnswerSteps>(pc, std::move(reply));
  pc->set_remote_description(std::move(offer), [steps](base::Status status) {
    if (!status.ok()) return steps->fail(status.error());
    steps->add_track();
  });
}

void apply_answer_task(std::shared_ptr<PeerConnectionHandle> pc, SessionDescription answer,
                       ReplyTo<base::Result<std::uint8_t>> reply) {
  pc->set_remote_description(std::move(answer), [pc, reply](base::Status status) {
    if (!status.ok()) {
      reply.send(status.error());
      return;
    }
    // The description is read back from the connection, since the one passed in has been moved
    // away. Capturing `pc` keeps the handle available for the possible local lookup.
    pc->remote_description([pc, reply](std::optional<SessionDescription> remote) {
      reply_extension_id(std::move(remote), pc, reply, true);
    });
  });
}

}  // namespace transport
