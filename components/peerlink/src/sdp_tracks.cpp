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

std::vector<SimulcastRid> get_rids(const rtc::sdp::MediaDescription& section) {
  std::vector<SimulcastRid> rids;
  std::optional<std::string> simulcast;
  for (const auto& a : section.attributes) {
    if (a.key == "rid") {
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
    } else if (a.key == "simulcast") {
      simulcast = a.value;
    }
  }
  if (!simulcast) return rids;
  std::vector<std::string> order;
  auto pieces = rtc::sdp::split_single_spaces(*simulcast);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view list = pieces[i + 1];
    while (true) {
      const auto end = list.find(';');
      std::string_view entry = list.substr(0, end);
      bool paused = false;
      if (!entry.empty() && entry.front() == '~') {
        paused = true;
        entry.remove_prefix(1);
      }
      for (auto& rid : rids) {
        if (rid.id == entry) {
          rid.paused = paused;
          break;
        }
      }
      order.emplace_back(entry);
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  auto rank = [&](const SimulcastRid& r) {
    auto it = std::find(order.begin(), order.end(), r.id);
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  std::stable_sort(rids.begin(), rids.end(), [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
  return rids;
}

std::vector<TrackDetails> track_details_from_sdp(const rtc::sdp::SessionDescription& description) {
  std::vector<TrackDetails> out;
  for (const auto& section : description.media) {
    if (section.has("recvonly") || section.has("inactive")) continue;
    const auto* mid_attr = section.attribute("mid");
    if (mid_attr == nullptr || !mid_attr->value || mid_attr->value->empty()) continue;
    const std::string mid = *mid_attr->value;
    RTPCodecType kind = codec_type_from_media(section.media_name.media);
    if (kind == RTPCodecType::Unspecified) continue;
    if (kind == RTPCodecType::Application && rtc::sdp::is_data_channel_section(section)) continue;

    std::string stream_id;
    std::string track_id;
    std::map<std::uint32_t, std::uint32_t> rtx;  // repair SSRC -> base SSRC
    std::map<std::uint32_t, std::uint32_t> fec;  // FEC SSRC -> base SSRC
    std::vector<TrackDetails> tracks;
    for (const auto& a : section.attributes) {
      if (!a.value) continue;
      if (a.key == "msid") {
        auto pieces = rtc::sdp::split_single_spaces(*a.value);
        if (pieces.size() == 2) {
          stream_id = std::string(pieces[0]);
          track_id = std::string(pieces[1]);
        }
      } else if (a.key == "ssrc") {
        auto pieces = rtc::sdp::split_single_spaces(*a.value);
        auto ssrc = read_ssrc(pieces.empty() ? std::string_view{} : pieces[0]);
        if (!ssrc || rtx.contains(*ssrc) || fec.contains(*ssrc)) continue;
        if (pieces.size() == 3 && pieces[1].substr(0, 5) == "msid:") {
          stream_id = std::string(pieces[1].substr(5));
          track_id = std::string(pieces[2]);
        }
        auto existing = std::find_if(tracks.begin(), tracks.end(), [&](const TrackDetails& t) { return t.ssrc == ssrc; });
        if (existing != tracks.end()) {
          existing->mid = mid;
          existing->kind = kind;
          existing->stream_id = stream_id;
          existing->id = track_id;
        } else {
          tracks.push_back(TrackDetails{mid, kind, stream_id, track_id, ssrc, std::nullopt, std::nullopt, {}});
        }
      } else if (a.key == "ssrc-group") {
        auto pieces = rtc::sdp::split_single_spaces(*a.value);
        if (pieces.size() != 3 || (pieces[0] != "FID" && pieces[0] != "FEC-FR")) continue;
        auto base_ssrc = read_ssrc(pieces[1]);
        if (!base_ssrc) continue;
        auto repair = read_ssrc(pieces[2]);
        if (!repair) continue;
        const bool is_fid = pieces[0] == "FID";
        (is_fid ? rtx : fec)[*repair] = *base_ssrc;
        std::erase_if(tracks, [&](const TrackDetails& t) { return t.ssrc == repair; });
        for (auto& t : tracks) {
          if (t.ssrc == base_ssrc) (is_fid ? t.repair_ssrc : t.fec_ssrc) = *repair;
        }
      }
    }
    for (const auto& [repair, base_ssrc] : rtx) {
      for (auto& t : tracks) {
        if (t.ssrc == base_ssrc) t.repair_ssrc = repair;
      }
    }
    for (const auto& [repair, base_ssrc] : fec) {
      for (auto& t : tracks) {
        if (t.ssrc == base_ssrc) t.fec_ssrc = repair;
      }
    }
    if (!stream_id.empty() && !track_id.empty()) {
      auto rids = get_rids(section);
      if (!rids.empty()) {
        TrackDetails simulcast{mid, kind, stream_id, track_id, std::nullopt, std::nullopt, std::nullopt, {}};
        for (const auto& r : rids) simulcast.rids.push_back(r.id);
        tracks = {std::move(simulcast)};
      } else if (tracks.empty()) {
        tracks.push_back(TrackDetails{mid, kind, stream_id, track_id, std::nullopt, std::nullopt, std::nullopt, {}});
      }
    }
    for (auto& t : tracks) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace peerlink
