#include "sdp_tracks.hpp"

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "fmtp.hpp"
#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/readers.hpp"

namespace peerlink {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::sdp: ";

std::optional<std::uint32_t> read_ssrc(std::string_view text) {
  auto parsed = parse_unsigned_decimal(text, 0xFFFFFFFFu);
  if (!parsed.value) {
    base::diag(kLog, "Failed to parse SSRC: " + parsed.error);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*parsed.value);
}

}  // namespace

base::Result<SimulcastRid> parse_rid(std::string_view value) {
  auto pieces = rtc::sdp::split_single_spaces(value);
  static const std::string kSyntax = "RFC8851 mandates rid-syntax        = %s\"a=rid:\" rid-id SP rid-dir";
  if (pieces.empty() || pieces.size() < 2) return base::invalid_input(kSyntax);
  SimulcastRid rid;
  rid.id = std::string(pieces[0]);
  const std::string direction = to_lower_ascii(pieces[1]);
  if (direction == "send") {
    rid.direction = SimulcastRid::Direction::Send;
  } else if (direction == "recv") {
    rid.direction = SimulcastRid::Direction::Recv;
  } else {
    return base::invalid_input("RFC8851 mandates rid-dir           = %s\"send\" / %s\"recv\"");
  }
  for (std::size_t i = 2; i < pieces.size(); ++i) rid.params += pieces[i];
  return rid;
}

namespace {

// The section's rid lines that read, in order; each one that does not is logged and skipped.
std::vector<SimulcastRid> read_rid_lines(const rtc::sdp::MediaDescription& section) {
  std::vector<SimulcastRid> rids;
  for (const auto& a : section.attributes) {
    if (a.key != "rid") continue;
    if (!a.value) {
      base::diag(kLog, "Failed to parse RID: rid line without a value");
      continue;
    }
    auto rid = parse_rid(*a.value);
    if (!rid.ok()) {
      base::diag(kLog, "Failed to parse RID: " + rid.error().message);
      continue;
    }
    rids.push_back(std::move(rid).value());
  }
  return rids;
}

// The value of the section's last simulcast line; none when it has none, or when that line has no value.
std::optional<std::string_view> last_simulcast_line(const rtc::sdp::MediaDescription& section) {
  std::optional<std::string_view> line;
  for (const auto& a : section.attributes) {
    if (a.key == "simulcast") line = a.value ? std::optional<std::string_view>(*a.value) : std::nullopt;
  }
  return line;
}

// One entry of a simulcast line's rid lists: the rid, and whether a leading "~" pauses it.
struct SimulcastEntry {
  std::string_view rid;
  bool paused = false;
};

// The entries of every rid list of a simulcast line ("send 2;~1 recv 3": every second word is a
// list of rids split at ";"), in line order, empty ones included.
std::vector<SimulcastEntry> simulcast_entries(std::string_view line) {
  std::vector<SimulcastEntry> entries;
  const auto pieces = rtc::sdp::split_single_spaces(line);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view list = pieces[i + 1];
    while (true) {
      const auto end = list.find(';');
      SimulcastEntry entry{list.substr(0, end)};
      if (!entry.rid.empty() && entry.rid.front() == '~') {
        entry.paused = true;
        entry.rid.remove_prefix(1);
      }
      entries.push_back(entry);
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  return entries;
}

// Orders `rids` as the simulcast line names them, the first rid of each named id taking the entry's
// pause mark; rids the line does not name follow in their own order.
void apply_simulcast_order(std::vector<SimulcastRid>& rids, std::string_view line) {
  std::vector<std::string> order;
  for (const SimulcastEntry& entry : simulcast_entries(line)) {
    auto named = std::find_if(rids.begin(), rids.end(), [&](const SimulcastRid& r) { return r.id == entry.rid; });
    if (named != rids.end()) named->paused = entry.paused;
    order.emplace_back(entry.rid);
  }
  auto rank = [&](const SimulcastRid& r) {
    auto it = std::find(order.begin(), order.end(), r.id);
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  std::stable_sort(rids.begin(), rids.end(), [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
}

// The mid and kind of a section that announces tracks: one that is neither recvonly nor inactive,
// has a mid, is of a known kind and is not the data-channel section.
struct SendingSection {
  std::string mid;
  RTPCodecType kind;
};

std::optional<SendingSection> sending_section(const rtc::sdp::MediaDescription& section) {
  if (section.has("recvonly") || section.has("inactive")) return std::nullopt;
  const auto* mid_attr = section.attribute("mid");
  if (mid_attr == nullptr || !mid_attr->value || mid_attr->value->empty()) return std::nullopt;
  const RTPCodecType kind = codec_type_from_media(section.media_name.media);
  if (kind == RTPCodecType::Unspecified) return std::nullopt;
  if (kind == RTPCodecType::Application && rtc::sdp::is_data_channel_section(section)) return std::nullopt;
  return SendingSection{*mid_attr->value, kind};
}

// The tracks of one sending section, read line by line. An msid line, or the msid of an ssrc line,
// names the stream and track that the SSRCs after it belong to; an ssrc-group line (FID for RTX,
// FEC-FR for FEC) makes its second SSRC the repair stream of its first, never a track of its own.
class SectionTracks {
 public:
  explicit SectionTracks(SendingSection section) : section_(std::move(section)) {}

  void read(const rtc::sdp::Attribute& a) {
    if (!a.value) return;
    if (a.key == "msid") {
      read_msid(*a.value);
    } else if (a.key == "ssrc") {
      read_ssrc_line(*a.value);
    } else if (a.key == "ssrc-group") {
      read_ssrc_group(*a.value);
    }
  }

  // finish(): each repair SSRC joins its base track; then, when the section named a stream and a
  // track, its rids make one simulcast track of them all, or, without rids and without any SSRC
  // track, that track is announced without an SSRC.
  std::vector<TrackDetails> finish(const rtc::sdp::MediaDescription& section) && {
    attach_repairs(rtx_, &TrackDetails::repair_ssrc);
    attach_repairs(fec_, &TrackDetails::fec_ssrc);
    if (stream_id_.empty() || track_id_.empty()) return std::move(tracks_);
    const auto rids = get_rids(section);
    if (!rids.empty()) {
      TrackDetails simulcast = track(std::nullopt);
      for (const auto& r : rids) simulcast.rids.push_back(r.id);
      tracks_ = {std::move(simulcast)};
    } else if (tracks_.empty()) {
      tracks_.push_back(track(std::nullopt));
    }
    return std::move(tracks_);
  }

 private:
  using RepairMap = std::map<std::uint32_t, std::uint32_t>;  // repair SSRC -> base SSRC

  TrackDetails track(std::optional<std::uint32_t> ssrc) const {
    return TrackDetails{section_.mid, section_.kind, stream_id_, track_id_, ssrc, std::nullopt, std::nullopt, {}};
  }

  // "<stream> <track>"; any other form names nothing.
  void read_msid(std::string_view value) {
    const auto pieces = rtc::sdp::split_single_spaces(value);
    if (pieces.size() != 2) return;
    stream_id_ = std::string(pieces[0]);
    track_id_ = std::string(pieces[1]);
  }

  // "<ssrc> [msid:<stream> <track>]": a new track, or the track of an SSRC already read now named
  // by the stream and track in force. A repair SSRC already grouped is no track.
  void read_ssrc_line(std::string_view value) {
    const auto pieces = rtc::sdp::split_single_spaces(value);
    const auto ssrc = read_ssrc(pieces.empty() ? std::string_view{} : pieces[0]);
    if (!ssrc || rtx_.contains(*ssrc) || fec_.contains(*ssrc)) return;
    if (pieces.size() == 3 && pieces[1].substr(0, 5) == "msid:") {
      stream_id_ = std::string(pieces[1].substr(5));
      track_id_ = std::string(pieces[2]);
    }
    auto existing = std::find_if(tracks_.begin(), tracks_.end(), [&](const TrackDetails& t) { return t.ssrc == ssrc; });
    if (existing == tracks_.end()) {
      tracks_.push_back(track(ssrc));
      return;
    }
    existing->stream_id = stream_id_;
    existing->id = track_id_;
  }

  // "FID|FEC-FR <base> <repair>": the repair SSRC stops being a track and becomes its base's.
  void read_ssrc_group(std::string_view value) {
    const auto pieces = rtc::sdp::split_single_spaces(value);
    if (pieces.size() != 3 || (pieces[0] != "FID" && pieces[0] != "FEC-FR")) return;
    const auto base_ssrc = read_ssrc(pieces[1]);
    if (!base_ssrc) return;
    const auto repair = read_ssrc(pieces[2]);
    if (!repair) return;
    const bool is_fid = pieces[0] == "FID";
    (is_fid ? rtx_ : fec_)[*repair] = *base_ssrc;
    std::erase_if(tracks_, [&](const TrackDetails& t) { return t.ssrc == repair; });
    for (auto& t : tracks_) {
      if (t.ssrc == base_ssrc) (is_fid ? t.repair_ssrc : t.fec_ssrc) = *repair;
    }
  }

  // Every track of a base SSRC takes its repair SSRC (the highest one, when a base has several).
  void attach_repairs(const RepairMap& repairs, std::optional<std::uint32_t> TrackDetails::*field) {
    for (const auto& [repair, base_ssrc] : repairs) {
      for (auto& t : tracks_) {
        if (t.ssrc == base_ssrc) t.*field = repair;
      }
    }
  }

  SendingSection section_;
  std::string stream_id_;
  std::string track_id_;
  RepairMap rtx_;
  RepairMap fec_;
  std::vector<TrackDetails> tracks_;
};

}  // namespace

std::vector<SimulcastRid> get_rids(const rtc::sdp::MediaDescription& section) {
  std::vector<SimulcastRid> rids = read_rid_lines(section);
  if (const auto line = last_simulcast_line(section)) apply_simulcast_order(rids, *line);
  return rids;
}

std::vector<TrackDetails> track_details_from_sdp(const rtc::sdp::SessionDescription& description) {
  std::vector<TrackDetails> out;
  for (const auto& section : description.media) {
    auto sending = sending_section(section);
    if (!sending) continue;
    SectionTracks tracks(std::move(*sending));
    for (const auto& a : section.attributes) tracks.read(a);
    for (auto& t : std::move(tracks).finish(section)) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace peerlink
