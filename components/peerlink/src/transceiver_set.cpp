/*
 * Ties the media sections of session descriptions to transceivers by mid and keeps each
 * transceiver's mid and direction in step with the negotiation. A remote offer or provisional
 * answer reuses a transceiver or appends one; a final answer, remote or local, needs one already
 * known and records its negotiated direction. A failing section ends the call at once, while the
 * sections before it stay applied. The created_by_remote_offer mark links the calls: an offer sets
 * it, a rollback removes transceivers by it, and stable clears it.
 */
#include "transceiver_set.hpp"

#include <limits>
#include <set>

#include "rtc/sdp/readers.hpp"
#include "sdp_helpers.hpp"

namespace peerlink::detail {

namespace {

using D = RTCRtpTransceiverDirection;

// Reads a mid as a signed decimal number, so "7", "+7" and "-7" parse, while "", "-" and "a1" give
// nullopt and leave the counter of assign_mids alone.
std::optional<std::int64_t> numeric_mid(std::string_view mid) {
  std::string_view digits = mid;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication because signed overflow is undefined. At value
    // 922337203685477580 a digit 7 still fits, as (max - 7) / 10 is that same number; for a digit
    // 8 the bound drops to 922337203685477579 and the mid is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The local directions a free transceiver may have to take a remote section, most wanted first.
std::vector<D> free_directions_for(D remote) {
  // An inactive section gets an empty list, so it never takes over a free transceiver.
  switch (remote) {
    case D::Sendrecv: return {D::Recvonly, D::Sendrecv};
    case D::Sendonly: return {D::Recvonly};
    case D::Recvonly: return {D::Sendonly, D::Sendrecv};
    default: return {};
  }
}

// How a matched transceiver's own direction follows the remote section's; nullopt keeps it.
std::optional<D> direction_after_remote_offer(D remote, D local) {
  struct Row {
    D remote;
    D local;
    D next;
  };
  static constexpr Row kRows[] = {
      {D::Sendrecv, D::Inactive, D::Recvonly}, {D::Sendrecv, D::Sendonly, D::Sendrecv},
      {D::Recvonly, D::Recvonly, D::Inactive}, {D::Recvonly, D::Sendrecv, D::Sendonly},
      {D::Sendonly, D::Inactive, D::Recvonly},
  };
  // Pairs without a row keep the local direction: a sendrecv offer turns sendonly into sendrecv
  // but leaves sendrecv as it is.
  for (const auto& row : kRows) {
    if (row.remote == remote && row.local == local) return row.next;
  }
  return std::nullopt;
}

// A media section's kind and direction, when both are known; data sections have neither.
struct SectionFacts {
  RTPCodecType kind;
  D direction;
  std::string mid;
};

// Callers skip a section that gives nullopt, so an unknown kind or a missing direction is no
// error.
std::optional<SectionFacts> media_section_facts(const rtc::sdp::MediaDescription& section) {
  if (rtc::sdp::is_data_channel_section(section)) return std::nullopt;
  const RTPCodecType kind = codec_type_from_media(section.media_name.media);
  if (kind == RTPCodecType::Unspecified) return std::nullopt;
  // The cast carries the number over unchanged, so both direction enums must keep the same values.
  const auto direction = static_cast<D>(rtc::sdp::get_peer_direction(section));
  if (direction == D::Unspecified) return std::nullopt;
  return SectionFacts{kind, direction, std::string(*section.value("mid"))};
}

}  // namespace

// The pointer goes into items_, so an append or erase can invalidate it. A transceiver without a
// mid matches no string, not even an empty one.
RtpTransceiver* TransceiverSet::find_by_mid(const std::string& mid) {
  for (auto& t : items_) {
    if (t.mid == mid) return &t;
  }
  return nullptr;
}

void TransceiverSet::assign_mids(const std::optional<RTCSessionDescription>& current_remote,
                                 const std::optional<RTCSessionDescription>& pending_remote) {
  for (const auto* remote : {&current_remote, &pending_remote}) {
    if (!*remote || !(*remote)->parsed) continue;
    for (const auto& section : (*remote)->parsed->media) {
      if (auto mid = section.value("mid")) {
        if (auto n = numeric_mid(*mid); n && *n > greater_mid_) greater_mid_ = *n;
      }
    }
  }
  // The counter outlives the call, so a number given out earlier is not reused after a rollback
  // released it. With remote mids "0" and "data" and two transceivers without mids, a fresh set
  // hands out "1" and "2".
  for (auto& t : items_) {
    if (t.mid) {
      if (auto n = numeric_mid(*t.mid); n && *n > greater_mid_) greater_mid_ = *n;
    } else {
      greater_mid_ += 1;
      t.mid = std::to_string(greater_mid_);
    }
  }
}

void TransceiverSet::handle_remote_repair(const MediaEngine& engine) {
  for (auto& t : items_) {
    if (!t.sender) continue;
    const bool rtx = engine.is_rtx_enabled(t.kind, D::Sendonly);
    const bool fec = engine.is_fec_enabled(t.kind, D::Sendonly);
    // The sender and its track each hold a list of encodings; clearing just one would leave them
    // disagreeing about the repair SSRCs.
    for (auto* encodings : {&t.sender->encodings, &t.sender->track.encodings}) {
      for (auto& e : *encodings) {
        if (!rtx) e.rtx_ssrc.reset();
        if (!fec) e.fec_ssrc.reset();
      }
    }
  }
}

base::Status TransceiverSet::handle_remote_description(const rtc::sdp::SessionDescription& in_effect,
                                                       RTCSdpType type, const MediaEngine& engine,
                                                       rtc::interceptor::Chain& interceptors) {
  for (const auto& section : in_effect.media) {
    const auto facts = media_section_facts(section);
    if (!facts) continue;
    if (type != RTCSdpType::Answer) {
      ORV_TRY(match_offer_section(section, facts->kind, facts->direction, facts->mid, engine, interceptors));
      continue;
    }
    RtpTransceiver* t = find_by_mid(facts->mid);
    if (t == nullptr) return base::not_found("cannot find transceiver with mid");
    // The section is written from the remote side's view, so its direction is reversed for this
    // side. A local answer already has this side's view and is taken as it stands.
    t->set_current_direction(reverse_direction(facts->direction));
    ORV_TRY(t->apply_remote_media(section, engine));
  }
  return {};
}

RtpTransceiver* TransceiverSet::free_transceiver_for(RTPCodecType kind, D remote) {
  // The wanted direction is the outer loop, so preference beats creation order: for a sendrecv
  // offer, a later recvonly transceiver wins over an earlier sendrecv one.
  for (D wanted : free_directions_for(remote)) {
    for (auto& t : items_) {
      if (!t.mid && t.kind == kind && !t.stopped && t.direction == wanted) return &t;
    }
  }
  return nullptr;
}

base::Status TransceiverSet::match_offer_section(const rtc::sdp::MediaDescription& section, RTPCodecType kind,
                                                 D direction, const std::string& mid, const MediaEngine& engine,
                                                 rtc::interceptor::Chain& interceptors) {
  RtpTransceiver* t = find_by_mid(mid);
  // The stopped transceiver stays in the set and still takes the section below, so no new one is
  // made for this mid.
  if (t != nullptr && direction == D::Inactive) t->stop(engine, interceptors);
  if (t == nullptr) t = free_transceiver_for(kind, direction);
  if (t != nullptr) {
    if (auto next = direction_after_remote_offer(direction, t->direction)) t->set_direction(*next);
    ORV_TRY(t->apply_remote_media(section, engine));
    // The mid is claimed last, so when the media cannot be applied a free transceiver stays
    // without one, though its direction may already have changed.
    if (!t->mid) t->mid = mid;
    return {};
  }
  RTCRtpTransceiverInit init;
  init.direction = direction == D::Recvonly ? D::Sendonly : D::Recvonly;
  RtpTransceiver created = RtpTransceiver::create(kind, std::nullopt, init);
  ORV_TRY(created.apply_remote_media(section, engine));
  created.mid = mid;
  created.created_by_remote_offer = true;
  // Not a reason to renegotiate: a remote offer leaves the connection out of stable.
  items_.push_back(std::move(created));
  return {};
}

base::Status TransceiverSet::handle_local_answer(const rtc::sdp::SessionDescription& answer) {
  for (const auto& section : answer.media) {
    if (rtc::sdp::is_data_channel_section(section)) continue;
    RtpTransceiver* t = find_by_mid(std::string(*section.value("mid")));
    // This lookup comes before the kind is checked, so a section of unknown kind also needs a
    // transceiver with its mid.
    if (t == nullptr) return base::not_found("cannot find transceiver with mid");
    if (codec_type_from_media(section.media_name.media) == RTPCodecType::Unspecified) continue;
    auto direction = static_cast<D>(rtc::sdp::get_peer_direction(section));
    if (direction == D::Unspecified) continue;
    if (direction == D::Sendonly && !t->sender) direction = D::Inactive;
    t->set_current_direction(direction);
  }
  return {};
}

void TransceiverSet::handle_rollback(const std::optional<RTCSessionDescription>& current_local,
                                     const std::optional<RTCSessionDescription>& current_remote,
                                     const MediaEngine& engine, rtc::interceptor::Chain& interceptors) {
  std::set<std::string> mids;
  for (const auto* d : {&current_local, &current_remote}) {
    if (!*d || !(*d)->parsed) continue;
    for (const auto& section : (*d)->parsed->media) {
      auto mid = section.value("mid");
      if (mid && !mid->empty()) mids.emplace(*mid);
    }
  }
  // Walking backwards keeps the indexes still to visit valid after an erase.
  for (std::size_t i = items_.size(); i-- > 0;) {
    auto& t = items_[i];
    if (t.created_by_remote_offer && !t.sender) {
      t.stop(engine, interceptors);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (auto& t : items_) {
    // Without its mid a transceiver counts as free again and the next offer can match it. After a
    // rolled back first offer there is no current description, so every mid is released.
    if (t.mid && !mids.contains(*t.mid)) t.mid.reset();
  }
}

// From here a later rollback leaves these transceivers in the set, as it removes just the marked
// ones.
void TransceiverSet::handle_stable() {
  for (auto& t : items_) t.created_by_remote_offer = false;
}

}  // namespace peerlink::detail
