// The asynchronous bodies of role setup and of the offer/answer operations. Each runs on the
// runtime, talks to the peer connection only through its handle and ends by sending one reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel_queue.hpp"
#include "executor.hpp"
#include "operation_frame.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"
#include "transport_webrtc/transport_config.hpp"
#include "video_tasks.hpp"

namespace transport {

// The fixed media of the system: one H.264 codec, payload type 102 offered.
inline constexpr const char* kH264MimeType = "video/H264";
inline constexpr std::uint32_t kH264ClockRate = 90000;
inline constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr const char* kVideoStreamId = "ov-video-stream";
inline constexpr const char* kVideoTrackId = "ov-video-track";
inline constexpr const char* kVideoTrackLabel = "ov-video";

// channel_options() are the data channel options of a kind: unordered without retransmission for the
// replacing queues, ordered and reliable otherwise; empty protocol, announced in band.
DataChannelOptions channel_options(node::ChannelKind kind);

// setup_role_task(): nothing for the host. The controller creates its five channels in kind order
// (attaching each to its queue) and then a receive-only video transceiver. Errors:
// "create_data_channel: ...", "add_transceiver: ...".
void setup_role_task(Executor& executor, std::shared_ptr<PeerConnectionHandle> pc, TransportRole role, ChannelQueues queues,
                     std::shared_ptr<TransportShared> shared, ReplyTo<base::Result<bool>> reply);

// compose_offer_task(): create an offer, set it as the local description, reply its text as created.
void compose_offer_task(std::shared_ptr<PeerConnectionHandle> pc, ReplyTo<base::Result<std::string>> reply);

struct AnswerReply {
  std::string sdp;
  std::shared_ptr<VideoTrackState> video;
};

// compose_answer_task(): apply the offer, add the video track, create and apply the answer, and find
// the negotiated H.264 payload type ("add_track: ...", "get_parameters: ...",
// "no negotiated H264 payload type").
void compose_answer_task(std::shared_ptr<PeerConnectionHandle> pc, SessionDescription offer,
                         ReplyTo<base::Result<AnswerReply>> reply);

// apply_answer_task(): apply the answer, then reply the frame-id extension id of the remote
// description, else of the local one, else 0.
void apply_answer_task(std::shared_ptr<PeerConnectionHandle> pc, SessionDescription answer,
                       ReplyTo<base::Result<std::uint8_t>> reply);

}  // namespace transport
