// Arbitrary datagrams into a connected peer connection. The first byte chooses where the rest
// enters: 0 a datagram from the peer's address (through ICE, DTLS and SRTP authentication), 1 an SCTP
// packet as DTLS would hand it up, 2 an RTP packet and 3 an RTCP compound as SRTP would. The pair
// is connected once, with a data channel open and a video track flowing; every input then runs the
// clock a little so timers see its effects. Nothing may crash and memory must stay bounded.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/log.hpp"
#include "core_probe.hpp"
#include "two_peers.hpp"

namespace {

using namespace peerlink;
using namespace peerlink::testing;
using namespace std::chrono_literals;

struct Session {
  TwoPeers net;
  Session() {
    net.gather();
    must(net.a.pc.create_data_channel("control"));
    must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video,
                                            RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
    auto offer = must(net.a.pc.create_offer());
    must(net.a.pc.set_local_description(offer, net.now));
    must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
    MediaStreamTrack track{"s", "t", "l", RTPCodecType::Video, {}, {}};
    RTCRtpEncodingParameters e;
    e.ssrc = 0x1234ABCD;
    e.codec = kH264;
    track.encodings.push_back(e);
    must(net.b.pc.add_track(track));
    auto answer = must(net.b.pc.create_answer());
    must(net.b.pc.set_local_description(answer, net.now));
    must(net.a.pc.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), net.now));
    net.trickle();
    net.run_until([&] { return net.both_connected() && !net.b.events_of<OnOpen>().empty(); }, 10s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::DiagCapture quiet;  // stage errors on bad input are expected: kept off stderr, dropped per input
  static Session* session = new Session();  // built once; lives for the process
  if (size == 0) return 0;
  TwoPeers& net = session->net;
  CoreProbe a(net.a.pc);
  const base::Bytes payload(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: net.inject(net.a, payload); break;
    case 1: {
      auto ctx = a.context();
      a.pipeline().stage(3).handle_read(TaggedMessage{net.now, TransportContext::placeholder(), DtlsRecord{payload}}, ctx).ignore_error();
      a.pipeline().handle_ready(ctx);
      break;
    }
    case 2:
    case 3: {
      auto ctx = a.context();
      base::Status status;
      if (data[0] % 4 == 2) {
        auto packet = rtc::rtp::Packet::unmarshal(payload);
        if (!packet.ok()) return 0;
        status = a.pipeline().stage(6).handle_read(media_message(net.now, TransportContext::placeholder(), std::move(*packet)), ctx);
      } else {
        auto packets = rtc::rtcp::unmarshal(payload);
        if (!packets.ok()) return 0;
        status = a.pipeline().stage(6).handle_read(media_message(net.now, TransportContext::placeholder(), std::move(*packets)), ctx);
      }
      status.ignore_error();  // a packet the interceptors refuse is dropped; the session goes on
      a.pipeline().handle_ready(ctx);
      break;
    }
  }
  net.run_until([] { return false; }, 20ms);
  // The fixture keeps what arrives; forget it so memory stays bounded over a long run.
  for (Peer* p : {&net.a, &net.b}) {
    p->events.clear();
    p->channel_messages.clear();
    p->media.clear();
  }
  return 0;
}
