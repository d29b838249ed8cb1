/*
 * Keeps data channels in two maps that have to agree: entries by channel id, and an index from
 * SCTP stream id to channel id. A channel may be registered before its stream is known;
 * assign_stream_ids() binds it once the DTLS role is settled, and open_channel_on_association()
 * can then create its inner channel. An entry from accept_channel() already has its stream, and
 * keeps id 0 until register_channel() stores it.
 */
#include "data_channel_registry.hpp"

#include "rtc/datachannel/dcep.hpp"

namespace peerlink {

RTCDataChannelId DataChannelRegistry::register_channel(DataChannelEntry entry) {
  const RTCDataChannelId id = next_id_++;
  entry.id = id;
  // A second entry with the same stream id takes over the index slot, while the earlier entry
  // stays reachable by its channel id.
  if (entry.stream_id) by_stream_[*entry.stream_id] = id;
  entries_.insert_or_assign(id, std::move(entry));
  return id;
}

base::Status DataChannelRegistry::assign_stream_ids(rtc::dtls::DtlsRole role, std::optional<std::uint16_t> stream_limit,
                                                   const std::function<bool(std::uint16_t)>& busy) {
  std::uint32_t candidate = 0;
  if (role == rtc::dtls::DtlsRole::Client) {
    candidate = 0;
  } else if (role == rtc::dtls::DtlsRole::Server) {
    candidate = 1;
  } else {
    return base::state_error("data channel stream identifier has not been assigned yet");
  }
  // A limit of 0 is handled apart because 0 - 1u would wrap to a huge bound. With a limit of 6 the
  // bound is 5, so a server can hand out 1 and 3 and fails at 5.
  const std::uint32_t bound = stream_limit ? (*stream_limit == 0 ? 0u : *stream_limit - 1u) : 65534u;
  for (auto& [id, entry] : entries_) {
    if (entry.stream_id) continue;
    while (true) {
      if (candidate >= bound) return base::state_error("Max Data Channel ID");
      const auto id = static_cast<std::uint16_t>(candidate);
      // An empty std::function throws when called, so `busy` is tested before use. This `id` is a
      // stream id and hides the channel id of the outer loop, which is visible again below.
      if (!by_stream_.contains(id) && !(busy && busy(id))) break;
      candidate += 2;
    }
    entry.stream_id = static_cast<std::uint16_t>(candidate);
    by_stream_[static_cast<std::uint16_t>(candidate)] = id;
    candidate += 2;
  }
  return {};
}

DataChannelEntry* DataChannelRegistry::by_stream_id(std::uint16_t stream_id) {
  auto it = by_stream_.find(stream_id);
  if (it == by_stream_.end()) return nullptr;
  return find(it->second);
}

DataChannelEntry* DataChannelRegistry::find(RTCDataChannelId id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const DataChannelEntry* DataChannelRegistry::find(RTCDataChannelId id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<DataChannelEntry> DataChannelRegistry::remove_stream(std::uint16_t stream_id) {
  auto it = by_stream_.find(stream_id);
  if (it == by_stream_.end()) return std::nullopt;
  // The channel id is copied out first, since erasing invalidates the iterator.
  const RTCDataChannelId id = it->second;
  by_stream_.erase(it);
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return std::nullopt;
  DataChannelEntry removed = std::move(entry->second);
  entries_.erase(entry);
  return removed;
}

void DataChannelRegistry::remove(RTCDataChannelId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.stream_id) {
    auto s = by_stream_.find(*it->second.stream_id);
    // The index slot is erased only if it still names this channel; another entry registered later
    // on the same stream keeps its binding.
    if (s != by_stream_.end() && s->second == id) by_stream_.erase(s);
  }
  entries_.erase(it);
}

// Returns a copy, so a caller can remove entries while walking the list.
std::vector<RTCDataChannelId> DataChannelRegistry::ids() const {
  std::vector<RTCDataChannelId> out;
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

base::Status open_channel_on_association(DataChannelEntry& entry) {
  if (!entry.stream_id) return base::state_error("data channel stream identifier has not been assigned yet");
  const auto reliability =
      rtc::datachannel::channel_type_for(entry.ordered, entry.max_retransmits, entry.max_packet_lifetime);
  rtc::datachannel::ChannelConfig config{entry.label,    entry.protocol,        entry.negotiated,
                                         rtc::datachannel::kDefaultPriority, reliability.type,
                                         reliability.parameter};
  auto inner = rtc::datachannel::DataChannel::dial(*entry.stream_id, std::move(config));
  inner.set_buffered_amount_low_threshold(entry.buffered_amount_low_threshold);
  inner.set_buffered_amount_high_threshold(entry.buffered_amount_high_threshold);
  entry.inner = std::move(inner);
  // A negotiated channel has no opening exchange to wait for and is open at once; others stay
  // connecting.
  entry.ready_state = entry.negotiated ? RTCDataChannelState::Open : RTCDataChannelState::Connecting;
  return {};
}

base::Result<DataChannelEntry> accept_channel(std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload) {
  ORV_ASSIGN_OR_RETURN(auto inner, rtc::datachannel::DataChannel::accept(stream_id, ppid, payload));
  DataChannelEntry entry;
  entry.label = inner.config().label;
  entry.protocol = inner.config().protocol;
  entry.ordered = !rtc::datachannel::is_unordered(inner.config().channel_type);
  entry.stream_id = stream_id;
  entry.ready_state = RTCDataChannelState::Open;
  entry.opened_by_peer = true;
  // Moved last, because the lines above still read the config from `inner`.
  entry.inner = std::move(inner);
  return entry;
}

}  // namespace peerlink
