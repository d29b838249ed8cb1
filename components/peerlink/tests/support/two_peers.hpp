// Two peer connections joined by two emulated links on a virtual clock: the offerer A at
// 192.0.2.1:5000 and the answerer B at 198.51.100.2:6000 (documentation ranges; nothing leaves the
// process). The fixture plays the driver: it routes datagrams by their addresses, collects events,
// media and data-channel messages, and advances the clock to the earliest deadline or arrival.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "netsim/link.hpp"
#include "peerlink/peer_connection.hpp"

namespace peerlink::testing {

inline const RTCRtpCodecParameters kH264{
    "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102};
inline constexpr const char* kFrameIdUri = "urn:ov:frame-id";

// must() stops a scenario whose set-up step failed.
inline void must(const base::Status& s) {
  if (!s.ok()) throw std::runtime_error(s.error().message);
}
template <class T>
T must(base::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

// The media engine and interceptors of this system's sessions: H.264 at 102, the frame-id extension,
// the default interceptors.
struct Built {
  MediaEngine engine;
  rtc::interceptor::Registry registry;
};
inline Built session_media() {
  Built b;
  must(b.engine.register_codec(kH264, RTPCodecType::Video));
  must(b.engine.register_header_extension(kFrameIdUri, RTPCodecType::Video));
  b.registry = must(register_default_interceptors(rtc::interceptor::Registry{}, b.engine));
  return b;
}

inline SettingEngine fast_settings() {
  SettingEngine s;
  s.ice_nomination_wait = std::chrono::milliseconds(0);
  return s;
}

// An addition to a peer's interceptors (for instance a probe at a position of its own).
using RegistryEdit = std::function<void(rtc::interceptor::Registry&)>;

inline RTCPeerConnection build_peer(base::Instant now, SettingEngine settings = fast_settings(),
                                    RTCConfiguration configuration = {}, const RegistryEdit& edit = {}) {
  Built b = session_media();
  if (edit) edit(b.registry);
  return must(RTCConfigurationBuilder()
                  .with_configuration(std::move(configuration))
                  .with_media_engine(std::move(b.engine))
                  .with_setting_engine(std::move(settings))
                  .with_interceptor_registry(std::move(b.registry))
                  .build(now));
}

struct Peer {
  Peer(RTCPeerConnection p, const char* address)
      : pc(std::move(p)), addr(rtc::stun::SocketAddress::parse(address).value()) {}
  RTCPeerConnection pc;
  rtc::stun::SocketAddress addr;
  std::vector<RTCPeerConnectionEvent> events;
  std::vector<RTCMessage> channel_messages;
  std::vector<RTCMessage> media;
  bool deliver = true;  // false: datagrams addressed here are dropped
  bool read_channels = true;  // false: data-channel messages stay in the peer connection
  // drop_sent: datagrams this peer sends for which it returns true are lost on the way.
  std::function<bool(const base::Bytes&)> drop_sent;

  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  bool connected() const { return pc.connection_state() == RTCPeerConnectionState::Connected; }
  // host_candidate() is this peer's one host candidate line.
  std::string host_candidate() const {
    return "candidate:1 1 udp 2130706431 " + addr.ip_string() + " " + std::to_string(addr.port()) + " typ host";
  }
  std::vector<std::string> channel_texts(RTCDataChannelId id) const {
    std::vector<std::string> out;
    for (const auto& m : channel_messages) {
      const auto& p = std::get<DataChannelPayload>(m.payload);
      if (p.data_channel_id == id) out.emplace_back(base::as_text(p.message.data));
    }
    return out;
  }
};

class TwoPeers {
 public:
  explicit TwoPeers(netsim::LinkConfig link = {}, SettingEngine a_settings = fast_settings(),
                    SettingEngine b_settings = fast_settings(), const RegistryEdit& b_interceptors = {})
      : a(build_peer(now, std::move(a_settings)), "192.0.2.1:5000"),
        b(build_peer(now, std::move(b_settings), {}, b_interceptors), "198.51.100.2:6000") {
    set_link(link);
  }

  // A pair built by `build` (given the fixture's clock and whether it builds the offerer A) instead
  // of this system's session media, for a caller that builds its peers as its own code does.
  using Builder = std::function<RTCPeerConnection(base::Instant now, bool offerer)>;
  TwoPeers(const Builder& build, netsim::LinkConfig link)
      : a(build(now, true), "192.0.2.1:5000"), b(build(now, false), "198.51.100.2:6000") {
    set_link(link);
  }

  void set_link(netsim::LinkConfig link) {
    ab_.set_config(link);
    link.seed += 1;
    ba_.set_config(link);
  }

  // gather() gives each peer its host candidate (and ends gathering); the candidates are trickled to
  // the other side once it has a remote description.
  void gather() {
    for (Peer* p : {&a, &b}) {
      must(p->pc.add_local_candidate(RTCIceCandidateInit{p->host_candidate(), {}, {}, {}, {}}));
      must(p->pc.add_local_candidate(RTCIceCandidateInit{"", {}, {}, {}, {}}));
    }
  }

  // An edit: the text one side is given in place of the description the other side made.
  using Edit = std::function<std::string(std::string)>;

  // negotiate() runs one offer/answer from A to B, then trickles each side's candidates. The edits,
  // when given, change the offer B receives and the answer A receives.
  void negotiate(const RTCOfferOptions& options = {}, const Edit& offer_seen_by_b = {},
                 const Edit& answer_seen_by_a = {}) {
    auto offer = must(a.pc.create_offer(options));
    must(a.pc.set_local_description(offer, now));
    const std::string offered = offer_seen_by_b ? offer_seen_by_b(offer.sdp) : offer.sdp;
    must(b.pc.set_remote_description(must(RTCSessionDescription::offer(offered)), now));
    auto answer = must(b.pc.create_answer());
    must(b.pc.set_local_description(answer, now));
    const std::string answered = answer_seen_by_a ? answer_seen_by_a(answer.sdp) : answer.sdp;
    must(a.pc.set_remote_description(must(RTCSessionDescription::answer(answered)), now));
    trickle();
    drain();
  }

  void trickle() {
    must(b.pc.add_ice_candidate(RTCIceCandidateInit{a.host_candidate(), std::string(), 0, {}, {}}));
    must(a.pc.add_ice_candidate(RTCIceCandidateInit{b.host_candidate(), std::string(), 0, {}, {}}));
  }

  // run_until() advances the virtual clock event by event until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, base::Duration limit) {
    const base::Instant end = now + limit;
    drain();
    while (!done()) {
      std::optional<base::Instant> next;
      auto consider = [&](std::optional<base::Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      consider(a.pc.poll_timeout());
      consider(b.pc.poll_timeout());
      consider(ab_.next_arrival());
      consider(ba_.next_arrival());
      if (!next || *next > end) {
        now = std::max(now, end);
        return done();
      }
      now = std::max(now, *next);
      deliver(ab_, b);
      deliver(ba_, a);
      for (Peer* p : {&a, &b}) {
        if (auto t = p->pc.poll_timeout(); t && *t <= now) timeout_errors += p->pc.handle_timeout(now).ok() ? 0 : 1;
      }
      drain();
    }
    return true;
  }

  bool both_connected() const { return a.connected() && b.connected(); }

  void drain() {
    for (int round = 0; round < 1000; ++round) {
      const bool moved_a = drain(a, ab_);
      const bool moved_b = drain(b, ba_);
      const bool moved = moved_a || moved_b;
      if (!moved) return;
    }
    throw std::runtime_error("a peer keeps producing output without input");
  }

  // inject() hands one datagram to a peer as if it came from the other one.
  void inject(Peer& to, base::Bytes bytes) {
    const Peer& from = &to == &a ? b : a;
    TransportContext c;
    c.local_addr = to.addr;
    c.peer_addr = from.addr;
    to.pc.handle_read(TaggedDatagram{now, c, std::move(bytes)});
    drain();
  }

  // The datagrams each side put on its link, in order (for inspection), and the departure numbers
  // B's datagrams asked to have reported (reported at once, as a driver does once the socket took them).
  std::vector<base::Bytes> sent_by_a;
  std::vector<base::Bytes> sent_by_b;
  std::vector<std::uint64_t> departures_of_b;
  bool record = false;
  std::size_t timeout_errors = 0;

  base::Instant now = base::monotonic_now();
  Peer a;
  Peer b;

 private:
  bool drain(Peer& p, netsim::Link& out) {
    bool moved = false;
    while (p.read_channels) {
      auto m = p.pc.poll_data_channel_read();
      if (!m) break;
      p.channel_messages.push_back(std::move(*m));
      moved = true;
    }
    while (auto m = p.pc.poll_read()) {
      p.media.push_back(std::move(*m));
      moved = true;
    }
    while (auto d = p.pc.poll_write()) {
      if (record) (&p == &a ? sent_by_a : sent_by_b).push_back(d->bytes);
      if (d->departure) {
        p.pc.handle_departure(*d->departure, now);
        if (&p == &b) departures_of_b.push_back(*d->departure);
      }
      moved = true;
      if (p.drop_sent && p.drop_sent(d->bytes)) continue;
      const std::uint64_t tag = next_tag_++;
      routes_[tag] = Route{d->transport.local_addr, d->transport.peer_addr};
      out.send(now, std::move(d->bytes), tag);
      moved = true;
    }
    while (auto e = p.pc.poll_event()) {
      p.events.push_back(std::move(*e));
      moved = true;
    }
    return moved;
  }

  void deliver(netsim::Link& link, Peer& to) {
    while (auto d = link.poll(now)) {
      Route r = routes_[d->tag];
      routes_.erase(d->tag);
      if (r.to != to.addr || !to.deliver) continue;
      TransportContext c;
      c.local_addr = r.to;
      c.peer_addr = r.from;
      to.pc.handle_read(TaggedDatagram{now, c, std::move(d->data)});
    }
  }

  struct Route {
    rtc::stun::SocketAddress from;
    rtc::stun::SocketAddress to;
  };
  netsim::Link ab_;
  netsim::Link ba_;
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t next_tag_ = 1;
};

}  // namespace peerlink::testing
