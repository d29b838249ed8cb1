// PacketPipeline: the handler chain of a peer connection (demultiplexer, ICE, DTLS, SCTP, data
// channels, SRTP, interceptors, endpoint) with the queues at its two ends: records waiting to be
// written, datagrams waiting to be sent, and media and data-channel messages waiting to be read.
// Each pass runs on a context its owner lends (a fresh one per pass: the pass number tells stages
// what they already handed on).
//
// Drain rule: after handle_read(), handle_write() or handle_timeout(), the owner polls
// poll_transmit(), poll_events(), poll_read() and poll_data_channel_read() until they are empty, then
// asks poll_timeout() for the next deadline.
//
// Called only from the peer connection's owner thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "data_channel_handler.hpp"
#include "handler_chain.hpp"
#include "handler_context.hpp"
#include "media_handlers.hpp"
#include "peerlink/peer_connection.hpp"
#include "sctp_handler.hpp"

namespace peerlink::detail {

class PacketPipeline {
 public:
  // `context` makes the context of one pass; the owner outlives the pipeline.
  explicit PacketPipeline(std::function<HandlerContext()> context);
  PacketPipeline(const PacketPipeline&) = delete;
  PacketPipeline& operator=(const PacketPipeline&) = delete;

  SctpHandler& sctp() { return *sctp_; }
  DataChannelHandler& data_channels() { return *data_channels_; }
  InterceptorHandler& interceptor_stage() { return *interceptor_stage_; }
  // stage(): a stage by read-order index, for callers that feed one stage directly (fuzzing).
  Handler& stage(std::size_t index) { return chain_.stage(index); }
  // The latest time any input carried.
  base::Instant last_now() const { return last_now_; }
  std::size_t data_channel_read_length() const { return data_channel_read_.size(); }
  // next_pass(): a new number for each context.
  std::uint64_t next_pass() { return ++pass_counter_; }

  // handle_read(): one datagram up the read path.
  void handle_read(TaggedDatagram datagram);
  // handle_write(): a media packet or data-channel message waits for the next write pass.
  void handle_write(RTCMessage message);
  void handle_write(TaggedMessage message) { write_input_.push_back(std::move(message)); }
  // handle_timeout(): the time to every stage (the first error is returned, every stage still runs),
  // then what timers made ready on the read path moves up.
  base::Status handle_timeout(base::Instant now);

  // handle_ready(): a read pass without input on `ctx`: what stages hold ready moves up.
  void handle_ready(HandlerContext& ctx) { deliver_reads(chain_.run_read(std::nullopt, ctx)); }
  // flush_writes(): a write pass on `ctx`; its datagrams wait for poll_transmit().
  void flush_writes(HandlerContext& ctx);
  // poll_transmit(): runs a write pass, then hands out the oldest datagram to send.
  std::optional<TaggedDatagram> poll_transmit();
  // poll_events(): runs the event path; the events that leave its last stage.
  std::vector<PipelineEvent> poll_events();
  std::optional<RTCMessage> poll_read();
  // poll_data_channel_read(): the oldest data-channel message; with the queue empty and
  // `may_resume`, streams the read budget parked move on first.
  std::optional<RTCMessage> poll_data_channel_read(bool may_resume);
  std::optional<base::Instant> poll_timeout();

 private:
  void deliver_reads(std::vector<TaggedMessage> finals);
  void note_time(base::Instant now) {
    if (now > last_now_) last_now_ = now;
  }

  std::function<HandlerContext()> context_;
  HandlerChain chain_;
  SctpHandler* sctp_ = nullptr;
  DataChannelHandler* data_channels_ = nullptr;
  InterceptorHandler* interceptor_stage_ = nullptr;
  std::deque<TaggedMessage> write_input_;
  std::deque<TaggedDatagram> outbound_;
  std::deque<RTCMessage> media_read_;
  std::deque<RTCMessage> data_channel_read_;
  std::deque<PipelineEvent> pending_events_;
  base::Instant last_now_{};
  std::uint64_t pass_counter_ = 0;
};

}  // namespace peerlink::detail
