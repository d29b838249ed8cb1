// The data channels of one peer connection: entries by id, the stream index, and the rules that bind
// channels to SCTP stream ids (RFC 8832: the DTLS client uses even ids, the server odd ones).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "peerlink/data_channel.hpp"
#include "peerlink/enums.hpp"
#include "rtc/datachannel/data_channel.hpp"
#include "rtc/dtls/dtls_role.hpp"

namespace peerlink {

struct DataChannelEntry {
  std::string label;
  std::string protocol;
  std::optional<rtc::datachannel::DataChannel> inner;  // present once bound to an association and stream
  std::optional<base::Instant> open_deadline;
  RTCDataChannelId id = 0;
  std::uint64_t buffered_amount = 0;
  std::optional<std::uint16_t> stream_id;
  std::optional<std::uint16_t> max_packet_lifetime;
  std::optional<std::uint16_t> max_retransmits;
  std::uint32_t buffered_amount_high_threshold = 0xFFFFFFFF;
  std::uint32_t buffered_amount_low_threshold = 0;
  bool ordered = true;
  bool negotiated = false;
  bool closed_by_timeout = false;
  bool opened_by_peer = false;
  RTCDataChannelState ready_state = RTCDataChannelState::Connecting;
};

class DataChannelRegistry {
 public:
  // register_channel() gives the entry the next id and indexes its stream id when it has one.
  RTCDataChannelId register_channel(DataChannelEntry entry);
  // assign_stream_ids() gives every entry without a stream id the smallest free id of the role's
  // parity below the bound (stream limit - 1, or 65534 without a limit), in creation order. Errors:
  // "data channel stream identifier has not been assigned yet" for a role other than client or
  // server, "Max Data Channel ID" when no id is left (entries handled before keep theirs).
  // Ids for which `busy` is true (still being reset) are skipped.
  base::Status assign_stream_ids(rtc::dtls::DtlsRole role, std::optional<std::uint16_t> stream_limit,
                                 const std::function<bool(std::uint16_t)>& busy = {});
  DataChannelEntry* by_stream_id(std::uint16_t stream_id);
  DataChannelEntry* find(RTCDataChannelId id);
  const DataChannelEntry* find(RTCDataChannelId id) const;
  // remove_stream() drops the stream's binding and the entry it names; the removed entry is returned.
  std::optional<DataChannelEntry> remove_stream(std::uint16_t stream_id);
  // remove() drops an entry and its binding.
  void remove(RTCDataChannelId id);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<RTCDataChannelId> ids() const;  // creation order
  std::map<RTCDataChannelId, DataChannelEntry>& entries() { return entries_; }
  const std::map<RTCDataChannelId, DataChannelEntry>& entries() const { return entries_; }
  bool stream_in_use(std::uint16_t stream_id) const { return by_stream_.contains(stream_id); }

 private:
  std::map<RTCDataChannelId, DataChannelEntry> entries_;  // by id, in creation order
  std::map<std::uint16_t, RTCDataChannelId> by_stream_;   // stream id -> entry
  RTCDataChannelId next_id_ = 0;
};

// open_channel_on_association() creates the entry's inner channel as initiator on its stream: the
// DATA_CHANNEL_OPEN is queued (marked negotiated for a negotiated channel), then the low and high
// thresholds. "data channel stream identifier has not been assigned yet" without a stream id.
base::Status open_channel_on_association(DataChannelEntry& entry);

// accept_channel() builds the entry of a channel the peer opened from its first message, which must
// be a valid DATA_CHANNEL_OPEN; the inner channel queues the ACK.
base::Result<DataChannelEntry> accept_channel(std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload);

}  // namespace peerlink
