// The tasks of one attached data channel: the reader, which turns the channel's notifications into
// transport events, and the writer, which drains the channel's outbound queue into the channel.
//
// Both run on the transport's runtime as chains of callbacks and end when the transport closes or
// the channel goes away. The writer never busy-waits: it sleeps on the queue's notifier (at most
// 50 ms at a time) and backs off 2 ms while the channel's send buffer is full. A send that fails for
// any other reason (a message above the peer's maximum size, say) loses only that message: it is
// reported as an Error event and the writer goes on.
#pragma once

#include <chrono>
#include <memory>

#include "channel_queue.hpp"
#include "executor.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"

namespace transport {

inline constexpr base::Duration kWriterIdleWait = std::chrono::milliseconds(50);
inline constexpr base::Duration kWriterFullBackoff = std::chrono::milliseconds(2);

// attach_channel() puts `channel` in the queue's slot when the slot is empty and starts its reader
// and writer; a channel for an already attached kind is ignored. Returns whether it was attached.
bool attach_channel(Executor& executor, const std::shared_ptr<ChannelQueue>& queue,
                    const std::shared_ptr<TransportShared>& shared, std::shared_ptr<DataChannelHandle> channel);

}  // namespace transport
