// Candidates travel inside SDP: the ICE candidate reader must accept exactly the attribute values the
// SDP reader hands out, and what the candidate writer produces must survive an SDP round trip.
#include <gtest/gtest.h>

#include "rtc/ice/candidate.hpp"
#include "rtc/sdp/readers.hpp"

namespace rtc::ice {
namespace {

// Session part only, with the ICE credentials, ending in a line break so that a test can append
// its media sections. Being a std::string, it can be joined to literals with +.
const std::string kHead =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=ice-ufrag:Xq1b\r\na=ice-pwd:secretpasswordvalue00000\r\n";

// Parses the text and collects the candidates that extract_ice_details() hands to the callback, in
// call order. An error from either SDP step, or from the candidate parser through the callback,
// becomes the result, and the candidates gathered so far are dropped.
base::Result<std::vector<Candidate>> read_remote(const std::string& text) {
  auto sd = sdp::parse(text);
  if (!sd.ok()) return sd.error();
  std::vector<Candidate> out;
  auto details = sdp::extract_ice_details(*sd, [&](std::string_view value) -> base::Status {
    // A refused line leaves the callback here with the parser's error, before anything is added to
    // `out`.
    ORV_ASSIGN_OR_RETURN(Candidate c, parse_candidate_line(value));
    out.push_back(std::move(c));
    return {};
  });
  if (!details.ok()) return details.error();
  return out;
}

TEST(SdpCandidates, ActiveSectionsAreReadByTheCandidateParser) {
  auto read = read_remote(kHead +
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                          "a=candidate:167090039 1 udp 2130706431 192.168.1.10 54321 typ host\r\n"
                          "a=candidate:842163049 1 udp 1677729535 198.51.100.7 61665 typ srflx raddr 192.168.1.10 "
                          "rport 54321 generation 0\r\n"
                          "a=end-of-candidates\r\n"
                          "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\n"
                          "a=candidate:9 1 udp 1 203.0.113.9 9 typ host\r\n");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);  // the inactive section's candidate is not read
  EXPECT_EQ(read->at(0).address, "192.168.1.10");
  EXPECT_EQ(read->at(1).type, CandidateType::ServerReflexive);
  ASSERT_TRUE(read->at(1).related.has_value());
  EXPECT_EQ(read->at(1).related->port, 54321);

  // One bad line in an active section fails the whole reading with the parser's own text.
  auto bad = read_remote(kHead + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                 "a=candidate:1 1 udp 2130706431 192.168.1.10 54321 typ host\r\n"
                                 "a=candidate:1 1 udp 2130706431 192.168.1.10 99999 typ host\r\n");
  // The first candidate is valid, yet it is not returned: port 99999 in the second is above 65535.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "candidate: invalid port");
}

TEST(SdpCandidates, WrittenLinesSurviveTheDescriptionRoundTrip) {
  CandidateConfig host;
  host.network = "tcp";
  host.address = "2001:db8::5";
  host.port = 9;
  host.tcp_type = TcpType::Passive;
  CandidateConfig srflx;
  srflx.address = "198.51.100.7";
  srflx.port = 61665;
  srflx.related_address = "192.168.1.10";
  srflx.related_port = 54321;
  // Between them the two candidates carry a tcptype and a related address, the optional parts that
  // to_line() writes after the type.
  std::vector<Candidate> local = {make_host_candidate(host).value(), make_server_reflexive_candidate(srflx).value()};

  auto sd = sdp::parse(kHead + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n").value();
  for (const auto& c : local) sdp::add_candidate_to_media_description(sd.media[0], c.to_line());
  sdp::add_end_of_candidates(sd.media[0]);

  auto read = read_remote(sd.marshal());
  ASSERT_TRUE(read.ok()) << read.error().message;
  // Must hold before the loop, which indexes `read` by the positions in `local` and so also relies
  // on the SDP keeping the candidates in order.
  ASSERT_EQ(read->size(), local.size());
  for (std::size_t i = 0; i < local.size(); ++i) {
    SCOPED_TRACE(i);
    // Ids are not compared: they are not part of the line, so they cannot survive the trip.
    EXPECT_EQ(read->at(i).to_line(), local[i].to_line());
    EXPECT_EQ(read->at(i).network_type, local[i].network_type);
    EXPECT_EQ(read->at(i).tcp_type, local[i].tcp_type);
    EXPECT_EQ(read->at(i).related, local[i].related);
  }
}

}  // namespace
}  // namespace rtc::ice
