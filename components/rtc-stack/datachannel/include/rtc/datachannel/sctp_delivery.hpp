// deliver(): carries a data channel's outgoing message to its SCTP association.
#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/datachannel/data_channel.hpp"
#include "rtc/sctp/association.hpp"

namespace rtc::datachannel {

// deliver() acts on one OutgoingMessage: THRESHOLD sets the stream's buffered-amount threshold, CLOSE
// resets the stream, an OPEN sets the stream's reliability from its channel type and is sent unless it
// is marked negotiated, an ACK is sent; both are sent ordered and reliably, whatever the stream's
// setting. Application data is sent as its `delivery` says, or as the stream's setting without one. A
// payload above the association's limit fails with "outbound packet larger than maximum message
// size"; DCEP parse errors and the association's errors are returned.
base::Status deliver(sctp::Association& association, base::Instant now, const OutgoingMessage& message);

}  // namespace rtc::datachannel
