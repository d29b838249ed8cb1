// TransportEventHandler: what a transport does with the peer connection's notifications: local
// candidates and connection states become events, channels announced by the peer are attached to
// their queues, and a remote video track gets its receive task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "channel_queue.hpp"
#include "executor.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"

namespace transport {

class TransportEventHandler final : public PeerEventHandler {
 public:
  TransportEventHandler(Executor& executor, NowFn now, std::shared_ptr<TransportShared> shared, ChannelQueues queues,
                        std::shared_ptr<std::atomic<std::uint8_t>> frame_id_ext_id);

  // Relayed candidates are refused with an Error event; the others become LocalCandidate events.
  void on_local_candidate(LocalCandidateInfo candidate) override;
  // StateChanged with the transport's state (and the silence that made it disconnected); a failed
  // connection adds Error "peer connection failed".
  void on_connection_state(std::uint8_t peer_connection_state, std::optional<base::Duration> silent_for) override;
  // A channel whose label is one of the five is attached; any other label is an Error event and the
  // channel is closed.
  void on_data_channel(std::shared_ptr<DataChannelHandle> channel) override;
  void on_track(std::shared_ptr<RemoteTrack> track) override;

 private:
  Executor& executor_;
  NowFn now_;
  std::shared_ptr<TransportShared> shared_;
  ChannelQueues queues_;
  std::shared_ptr<std::atomic<std::uint8_t>> frame_id_ext_id_;
};

}  // namespace transport
