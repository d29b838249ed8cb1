// The handles the driver gives out: each operation becomes one command on the driver's loop, whose
// outcome comes back through the caller's callback on a worker.
#include <map>
#include <utility>

#include "driver_core.hpp"
#include "link_stats.hpp"

namespace transport {
namespace {

// Any type other than Offer is built as an answer. The SDP text may be rejected here, so callers
// check the result before they unwrap it.
base::Result<peerlink::RTCSessionDescription> to_peerlink(const SessionDescription& d) {
  return d.type == SdpType::Offer ? peerlink::RTCSessionDescription::offer(d.sdp)
                                  : peerlink::RTCSessionDescription::answer(d.sdp);
}

// An empty optional stays empty, so a caller can tell "no description set" from a description. As
// in the other direction, whatever is not an offer is reported as an answer.
std::optional<SessionDescription> from_peerlink(const std::optional<peerlink::RTCSessionDescription>& d) {
  if (!d) return std::nullopt;
  return SessionDescription{d->sdp_type == peerlink::RTCSdpType::Offer ? SdpType::Offer : SdpType::Answer, d->sdp};
}

// Each command captures copies of the id and its arguments, not `this`, so the handle may be
// destroyed while its commands still wait in the channel. It keeps the link alive but not the
// driver core.
class ChannelHandle final : public DataChannelHandle {
 public:
  ChannelHandle(std::shared_ptr<DriverLink> link, peerlink::RTCDataChannelId id, std::string label)
      : link_(std::move(link)), id_(id), label_(std::move(label)) {}

  // Answered from the handle's own copy, so it needs no command and no callback.
  const std::string& label() const override { return label_; }

  // The lambda is mutable because the message and the callback are moved out when it runs; a
  // command therefore works for one run only. Ending the command does not mean `done` was
  // answered: the driver may hold the message until the channel opens.
  void send(base::Bytes message, Callback<base::Status> done) override {
    link_->submit([id = id_, message = std::move(message), done = std::move(done)](DriverCore& core) mutable {
      core.send_on_channel(id, std::move(message), std::move(done));
    });
  }

  void next_event(Callback<DataChannelEvent> on_event) override {
    link_->submit([id = id_, on_event = std::move(on_event)](DriverCore& core) mutable {
      core.next_channel_event(id, std::move(on_event));
    });
  }

  // There is no callback, so the caller gets no outcome from this call.
  void close() override {
    link_->submit([id = id_](DriverCore& core) { core.close_channel(id); });
  }

 private:
  std::shared_ptr<DriverLink> link_;
  peerlink::RTCDataChannelId id_;
  std::string label_;
};

// Names the track by its id string and lets the driver find the queue on the loop, so no reference
// to a TrackSlot leaves the strand.
class RemoteTrackHandle final : public RemoteTrack {
 public:
  RemoteTrackHandle(std::shared_ptr<DriverLink> link, std::string track_id) : link_(std::move(link)), id_(std::move(track_id)) {}

  void read(Callback<std::optional<base::Result<rtc::rtp::Packet>>> on_packet) override {
    link_->submit([id = id_, on_packet = std::move(on_packet)](DriverCore& core) mutable {
      core.next_track_packet(id, std::move(on_packet));
    });
  }

 private:
  std::shared_ptr<DriverLink> link_;
  std::string id_;
};

// Holds the transceiver's index instead of the sender, because the sender belongs to the peer
// connection and may be used on the loop only. Each command looks it up again.
class LocalTrackHandle final : public LocalVideoTrack {
 public:
  LocalTrackHandle(std::shared_ptr<DriverLink> link, std::size_t transceiver) : link_(std::move(link)), index_(transceiver) {}

  // The whole batch is one command, so no other command runs between its packets. Packets go out
  // in order until the first failure; an empty batch writes nothing and still gets its answer.
  void write_rtp(std::vector<OutgoingRtp> packets, Callback<WriteOutcome> done) override {
    link_->submit([index = index_, packets = std::move(packets), done = std::move(done)](DriverCore& core) mutable {
      WriteOutcome outcome;
      // The bound is checked before the access: index 2 needs a count of at least 3. A missing
      // transceiver and one without a sender both end as the same state error.
      auto sender = core.pc().transceiver_count() > index ? core.pc().transceiver(index).sender() : std::nullopt;
      if (!sender) {
        outcome.status = base::state_error("track has no sender");
        core.complete(std::move(done), std::move(outcome));
        return;
      }
      // Built anew for each batch, since the ids come from the sender's current parameters.
      // Callers name extensions by URI and need not know the ids.
      std::map<std::string, std::uint8_t> ids;  // URI -> negotiated id
      for (const auto& e : sender->get_parameters().rtp.header_extensions) ids[e.uri] = static_cast<std::uint8_t>(e.id);
      // Read once, so all packets of the batch carry the same time.
      const base::Instant now = core.now();
      for (auto& out : packets) {
        for (const auto& extension : out.extensions) {
          auto id = ids.find(extension.uri);
          if (id == ids.end()) continue;  // not negotiated: the peer would not read it
          // A failure does not leave the inner loop, but the status stays failed, since nothing
          // here sets it back to ok; the packet is then not written.
          auto set = out.packet.header.set_extension(id->second, extension.value);
          if (!set.ok()) outcome.status = set;
        }
        if (outcome.status.ok()) outcome.status = sender->write_rtp(std::move(out.packet), now);
        if (!outcome.status.ok()) break;
        // Counts the packets accepted before the failure. With five packets and an error on the
        // third, the caller gets written = 2 and that error, and the last two are not tried.
        ++outcome.written;
      }
      core.complete(std::move(done), std::move(outcome));
    });
  }

 private:
  std::shared_ptr<DriverLink> link_;
  std::size_t index_;
};

// Each operation is a lambda that does its work on the loop and answers through complete().
// Command is a std::function, which needs a copyable target, so a move-only capture would not
// compile.
class PeerHandle final : public PeerConnectionHandle {
 public:
  explicit PeerHandle(std::shared_ptr<DriverLink> link) : link_(std::move(link)) {}

  // The answer goes through the link's executor, not through the socket or timer that close()
  // stops, so it can still be delivered afterwards.
  void close(Callback<base::Status> done) override {
    run([done = std::move(done)](DriverCore& core) mutable { core.complete(std::move(done), core.close()); });
  }

  void restart_ice(Callback<base::Status> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      core.pc().restart_ice();
      // The type is spelled out because T cannot be deduced from `{}`. The same is done below
      // where an error or a plain value has to convert to the callback's type.
      core.complete<base::Status>(std::move(done), {});
    });
  }

  // Only creates the offer and returns its text; applying it takes a separate
  // set_local_description() call.
  void create_offer(Callback<base::Result<SessionDescription>> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      auto offer = core.pc().create_offer();
      if (!offer.ok()) return core.complete<base::Result<SessionDescription>>(std::move(done), offer.error());
      core.complete<base::Result<SessionDescription>>(std::move(done), SessionDescription{SdpType::Offer, offer->sdp});
    });
  }

  void create_answer(Callback<base::Result<SessionDescription>> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      auto answer = core.pc().create_answer();
      if (!answer.ok()) return core.complete<base::Result<SessionDescription>>(std::move(done), answer.error());
      core.complete<base::Result<SessionDescription>>(std::move(done), SessionDescription{SdpType::Answer, answer->sdp});
    });
  }

  // A description that does not parse is answered at once and leaves the peer connection
  // untouched.
  void set_local_description(SessionDescription description, Callback<base::Status> done) override {
    run([description = std::move(description), done = std::move(done)](DriverCore& core) mutable {
      auto parsed = to_peerlink(description);
      if (!parsed.ok()) return core.complete<base::Status>(std::move(done), parsed.error());
      auto status = core.pc().set_local_description(std::move(parsed).value(), core.now());
      // Called only after success, so a rejected description does not start gathering. It must
      // come before the status is moved into the answer.
      if (status.ok()) core.local_description_set();
      core.complete(std::move(done), std::move(status));
    });
  }

  // Same path as the local description, but without the gathering step.
  void set_remote_description(SessionDescription description, Callback<base::Status> done) override {
    run([description = std::move(description), done = std::move(done)](DriverCore& core) mutable {
      auto parsed = to_peerlink(description);
      if (!parsed.ok()) return core.complete<base::Status>(std::move(done), parsed.error());
      core.complete(std::move(done), core.pc().set_remote_description(std::move(parsed).value(), core.now()));
    });
  }

  // Converted to a copy on the loop, so the worker that runs the callback never reads the peer
  // connection's state.
  void local_description(Callback<std::optional<SessionDescription>> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      core.complete(std::move(done), from_peerlink(core.pc().local_description()));
    });
  }

  void remote_description(Callback<std::optional<SessionDescription>> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      core.complete(std::move(done), from_peerlink(core.pc().remote_description()));
    });
  }

  void add_ice_candidate(CandidateInit candidate, Callback<base::Status> done) override {
    run([candidate = std::move(candidate), done = std::move(done)](DriverCore& core) mutable {
      // The candidate, its mid and its m-line index are passed on; the last two fields stay empty.
      peerlink::RTCIceCandidateInit init{candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index, {}, {}};
      core.complete(std::move(done), core.pc().add_ice_candidate(init));
    });
  }

  void create_data_channel(std::string label, DataChannelOptions options,
                           Callback<base::Result<std::shared_ptr<DataChannelHandle>>> done) override {
    run([label = std::move(label), options = std::move(options), done = std::move(done)](DriverCore& core) mutable {
      peerlink::RTCDataChannelInit init;
      init.ordered = options.ordered;
      init.max_retransmits = options.max_retransmits;
      init.max_packet_life_time = options.max_packet_life_time_ms;
      init.protocol = options.protocol;
      using Reply = base::Result<std::shared_ptr<DataChannelHandle>>;
      auto channel = core.pc().create_data_channel(label, init);
      if (!channel.ok()) return core.complete<Reply>(std::move(done), channel.error());
      // The record is made before the handle is given out, so that commands from the handle find a
      // slot for this id. The label is copied here because the handle needs it too.
      core.register_channel(channel->id(), label);
      core.complete<Reply>(std::move(done), make_channel_handle(core.link(), channel->id(), label));
    });
  }

  // Describes a video track with exactly one encoding, adds it, and returns a handle plus a
  // function that asks for the codecs later.
  void add_track(LocalTrackSpec spec, Callback<base::Result<AddedTrack>> done) override {
    run([spec = std::move(spec), done = std::move(done)](DriverCore& core) mutable {
      peerlink::MediaStreamTrack track;
      track.stream_id = spec.stream_id;
      track.id = spec.track_id;
      track.label = spec.label;
      track.kind = peerlink::RTPCodecType::Video;
      peerlink::RTCRtpEncodingParameters encoding;
      encoding.ssrc = spec.ssrc;
      encoding.codec.mime_type = spec.mime_type;
      encoding.codec.clock_rate = spec.clock_rate;
      encoding.codec.sdp_fmtp_line = spec.fmtp;
      track.encodings.push_back(encoding);
      auto sender = core.pc().add_track(std::move(track));
      if (!sender.ok()) return core.complete<base::Result<AddedTrack>>(std::move(done), sender.error());
      // From here on the index stands for the sender, both in the handle and in the parameters
      // function.
      const std::size_t index = sender->transceiver_index();
      AddedTrack added;
      added.track = std::make_shared<LocalTrackHandle>(core.link(), index);
      // Captures the link and the index but not the core, because the caller may keep and call it
      // from any thread. Each call queues a new command and so reports the codecs as they are at
      // that time, not as they were when the track was added.
      added.parameters = [link = core.link(), index](Callback<base::Result<std::vector<CodecInfo>>> reply) {
        link->submit([index, reply = std::move(reply)](DriverCore& core) mutable {
          using Reply = base::Result<std::vector<CodecInfo>>;
          auto sender = core.pc().transceiver_count() > index ? core.pc().transceiver(index).sender() : std::nullopt;
          if (!sender) return core.complete<Reply>(std::move(reply), base::state_error("track has no sender"));
          std::vector<CodecInfo> codecs;
          for (const auto& c : sender->get_parameters().rtp.codecs) codecs.push_back({c.mime_type, c.payload_type});
          core.complete<Reply>(std::move(reply), std::move(codecs));
        });
      };
      core.complete<base::Result<AddedTrack>>(std::move(done), std::move(added));
    });
  }

  void add_video_transceiver(MediaDirection direction, Callback<base::Status> done) override {
    run([direction, done = std::move(done)](DriverCore& core) mutable {
      peerlink::RTCRtpTransceiverInit init;
      // All four directions are listed and there is no default, so a compiler that checks enum
      // switches can point here when a direction is added.
      switch (direction) {
        case MediaDirection::SendRecv: init.direction = peerlink::RTCRtpTransceiverDirection::Sendrecv; break;
        case MediaDirection::SendOnly: init.direction = peerlink::RTCRtpTransceiverDirection::Sendonly; break;
        case MediaDirection::RecvOnly: init.direction = peerlink::RTCRtpTransceiverDirection::Recvonly; break;
        case MediaDirection::Inactive: init.direction = peerlink::RTCRtpTransceiverDirection::Inactive; break;
      }
      auto added = core.pc().add_transceiver_from_kind(peerlink::RTPCodecType::Video, init);
      // The new transceiver is not handed out; the caller learns only whether adding it worked.
      core.complete<base::Status>(std::move(done), added.ok() ? base::Status{} : base::Status(added.error()));
    });
  }

  // The report is built on the loop from one reading of the statistics, and the worker receives
  // the finished value.
  void get_stats(Callback<LinkReport> done) override {
    run([done = std::move(done)](DriverCore& core) mutable {
      core.complete(std::move(done), link_report(core.pc().get_stats(core.now())));
    });
  }

 private:
  // The one way from this handle to the driver; whatever bypassed it would touch the peer
  // connection off the strand.
  void run(Command command) { link_->submit(std::move(command)); }
  std::shared_ptr<DriverLink> link_;
};

}  // namespace

// The handle classes are local to this file, so other code gets them through these functions as
// interfaces. Local tracks have none, since add_track() makes their handle itself.
std::shared_ptr<PeerConnectionHandle> make_peer_handle(std::shared_ptr<DriverLink> link) {
  return std::make_shared<PeerHandle>(std::move(link));
}

std::shared_ptr<DataChannelHandle> make_channel_handle(std::shared_ptr<DriverLink> link, peerlink::RTCDataChannelId id,
                                                      std::string label) {
  return std::make_shared<ChannelHandle>(std::move(link), id, std::move(label));
}

std::shared_ptr<RemoteTrack> make_remote_track(std::shared_ptr<DriverLink> link, std::string track_id) {
  return std::make_shared<RemoteTrackHandle>(std::move(link), std::move(track_id));
}

}  // namespace transport
