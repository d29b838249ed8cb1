/*
 * Pins down how ICE candidates are built, written and read, and how a packet is sorted by its
 * first byte. The constructors turn a CandidateConfig into a Candidate, to_line() writes it as
 * text, and parse_candidate_line() reads such text back, so a change on one side shows up as a
 * broken round trip. Refusals are compared by their full message, which makes the wording part of
 * the tested behaviour. SCOPED_TRACE names the failing row in the table-driven tests.
 */
#include "rtc/ice/candidate.hpp"

#include <gtest/gtest.h>

#include "rtc/ice/demux.hpp"

namespace rtc::ice {
namespace {

TEST(CandidateLine, WrittenLinesFollowTheFieldOrder) {
  CandidateConfig host;
  host.address = "192.0.2.1";
  host.port = 5000;
  auto h = make_host_candidate(host).value();
  // The foundation is read from the candidate because it is derived. The priority follows the ICE
  // formula (type preference << 24) + (local preference << 8) + (256 - component): 126, 65535 and
  // component 1 give 2113929216 + 16776960 + 255 = 2130706431.
  EXPECT_EQ(h.to_line(), h.foundation + " 1 udp 2130706431 192.0.2.1 5000 typ host");

  CandidateConfig srflx;
  srflx.address = "203.0.113.5";
  srflx.port = 61000;
  srflx.related_address = "192.0.2.1";
  srflx.related_port = 5000;
  srflx.url = "stun:stun.example.org:3478";
  auto s = make_server_reflexive_candidate(srflx).value();
  // Same formula with type preference 100: 1677721600 + 16776960 + 255 = 1694498815.
  EXPECT_EQ(s.priority, 1694498815u);
  EXPECT_EQ(s.url, srflx.url);
  EXPECT_TRUE(s.to_line().ends_with(" typ srflx raddr 192.0.2.1 rport 5000"));

  CandidateConfig tcp;
  tcp.network = "TCP";
  tcp.address = "192.0.2.1";
  tcp.port = 9;
  tcp.tcp_type = TcpType::Passive;
  auto t = make_host_candidate(tcp).value();
  // The address decides the family: "TCP", read without regard to case, plus an IPv4 address gives
  // Tcp4.
  EXPECT_EQ(t.network_type, NetworkType::Tcp4);
  EXPECT_TRUE(t.to_line().ends_with(" tcp " + std::to_string(t.priority) + " 192.0.2.1 9 typ host tcptype passive"));

  // TCP type comes before the related address.
  CandidateConfig both = srflx;
  both.network = "tcp";
  auto tb = make_server_reflexive_candidate(both).value();
  // Set on the finished candidate, so this checks only the order in which to_line() writes the
  // fields.
  tb.tcp_type = TcpType::SimultaneousOpen;
  EXPECT_TRUE(tb.to_line().ends_with(" typ srflx tcptype so raddr 192.0.2.1 rport 5000"));
}

TEST(CandidateLine, ReadLinesRoundTrip) {
  struct Case {
    const char* line;
    CandidateType type;
    NetworkType network;
    const char* address;
    std::uint16_t port;
    const char* related;  // "" when none
    TcpType tcp;
  } cases[] = {
      {"842163049 1 udp 1677729535 198.51.100.7 61665 typ srflx raddr 0.0.0.0 rport 0 generation 0 network-cost 999",
       CandidateType::ServerReflexive, NetworkType::Udp4, "198.51.100.7", 61665, "0.0.0.0", TcpType::Unspecified},
      {"1 1 udp 2130706431 2001:db8::5 5000 typ host", CandidateType::Host, NetworkType::Udp6, "2001:db8::5", 5000, "",
       TcpType::Unspecified},
      {"3 1 tcp 1518280447 192.0.2.9 9 typ host tcptype active", CandidateType::Host, NetworkType::Tcp4, "192.0.2.9", 9,
       "", TcpType::Active},
      {"4 1 udp 1853824767 192.0.2.3 40000 typ prflx raddr 192.0.2.1 rport 5000", CandidateType::PeerReflexive,
       NetworkType::Udp4, "192.0.2.3", 40000, "192.0.2.1", TcpType::Unspecified},
      {"5 2 udp 16777215 203.0.113.1 3478 typ relay raddr 198.51.100.7 rport 61665", CandidateType::Relay,
       NetworkType::Udp4, "203.0.113.1", 3478, "198.51.100.7", TcpType::Unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto with_prefix = parse_candidate_line(std::string("candidate:") + c.line);
    auto without = parse_candidate_line(c.line);
    ASSERT_TRUE(with_prefix.ok()) << with_prefix.error().message;
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(with_prefix->to_line(), c.line);
    EXPECT_EQ(without->to_line(), c.line);
    EXPECT_EQ(without->type, c.type);
    EXPECT_EQ(without->network_type, c.network);
    EXPECT_EQ(without->address, c.address);
    EXPECT_EQ(without->port, c.port);
    EXPECT_EQ(without->tcp_type, c.tcp);
    // The string_view makes this a comparison of text; two const char* would be compared as
    // pointers.
    EXPECT_EQ(without->related.has_value(), std::string_view(c.related) != "");
    if (without->related) {
      EXPECT_EQ(without->related->address, c.related);
    }
    // The line has no id field, so the parser has to supply one.
    EXPECT_FALSE(without->id.empty());
  }
  // Transport and extra spaces are read leniently; the writer normalises them.
  auto loose = parse_candidate_line("1  1 UDP 2130706431 192.0.2.1 5000 typ host");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->to_line(), "1 1 udp 2130706431 192.0.2.1 5000 typ host");
}

// The expected messages name the faulty field but not its value: the row with secret-value must
// yield just "candidate: unknown candidate type". Several rows sit one step outside a range:
// component 0 and 257 against 1 to 256, priority 4294967296 against the 32-bit maximum 4294967295,
// port 65536 against 65535. The line that ends at typ has seven fields where eight are the least.
TEST(CandidateLine, MalformedLinesAreRefusedWithoutEchoingValues) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"candidate:", "candidate: empty"},
      {"", "candidate: empty"},
      {"1 1 udp 2130706431 192.0.2.1 5000 typ", "candidate: too few fields"},
      {"1 0 udp 2130706431 192.0.2.1 5000 typ host", "candidate: invalid component"},
      {"1 257 udp 2130706431 192.0.2.1 5000 typ host", "candidate: invalid component"},
      {"1 1 sctp 2130706431 192.0.2.1 5000 typ host", "candidate: unknown transport"},
      {"1 1 udp 4294967296 192.0.2.1 5000 typ host", "candidate: invalid priority"},
      {"1 1 udp -1 192.0.2.1 5000 typ host", "candidate: invalid priority"},
      {"1 1 udp 1 192.0.2.1 65536 typ host", "candidate: invalid port"},
      {"1 1 udp 1 192.0.2.1 5000 type host", "candidate: expected typ"},
      {"1 1 udp 1 192.0.2.1 5000 typ secret-value", "candidate: unknown candidate type"},
      {"1 1 tcp 1 192.0.2.1 5000 typ host tcptype sideways", "candidate: invalid tcptype"},
      {"1 1 udp 1 192.0.2.1 5000 typ srflx raddr 192.0.2.2 rport x", "candidate: invalid rport"},
      {"1 1 udp 1 192.0.2.1 5000 typ host generation", "candidate: extension without value"},
      {"f:o 1 udp 1 192.0.2.1 5000 typ host", "candidate: invalid foundation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_candidate_line(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(strip_candidate_prefix("candidate:1 1 udp"), "1 1 udp");
  // The prefix is matched with its case, so this text comes back unchanged.
  EXPECT_EQ(strip_candidate_prefix("Candidate:1"), "Candidate:1");
}

TEST(CandidateConstructors, FillInFieldsAndRefuseBadInput) {
  CandidateConfig c;
  c.address = "192.0.2.1";
  c.port = 5000;
  auto a = make_host_candidate(c).value();
  auto b = make_host_candidate(c).value();
  EXPECT_EQ(a.foundation, b.foundation);  // same type, base and transport
  // Equal input repeats the foundation, while the id tells the single candidates apart.
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(a.id.starts_with("candidate:"));
  c.network = "tcp";
  EXPECT_NE(make_host_candidate(c).value().foundation, a.foundation);
  c.network = "udp";
  // Explicit priority, foundation and id replace the values the constructor would otherwise
  // derive.
  c.priority = 77;
  c.foundation = "abc";
  c.id = "fixed";
  auto fixed = make_host_candidate(c).value();
  EXPECT_EQ(fixed.priority, 77u);
  EXPECT_EQ(fixed.foundation, "abc");
  EXPECT_EQ(fixed.id, "fixed");
  EXPECT_EQ(fixed.short_text(), "udp4 host 192.0.2.1:5000");

  auto cfg = [](const char* network, const char* address, std::uint16_t component) {
    CandidateConfig out;
    out.network = network;
    out.address = address;
    out.component = component;
    return out;
  };
  struct Case {
    const char* name;
    CandidateConfig config;
    CandidateType type;
    const char* error;
  } cases[] = {
      {"bad network", cfg("sctp", "192.0.2.1", 1), CandidateType::Host, "unknown network type"},
      {"no address", cfg("udp", "", 1), CandidateType::Host, "candidate address is empty"},
      {"component 0", cfg("udp", "192.0.2.1", 0), CandidateType::Host,
       "candidate component must be 1 to 256"},
      {"srflx without related", cfg("udp", "192.0.2.1", 1), CandidateType::ServerReflexive,
       "related address required for srflx candidate"},
      {"relay without related", cfg("udp", "192.0.2.1", 1), CandidateType::Relay,
       "related address required for relay candidate"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Host and Relay are picked by name; any other type put in a row falls through to the
    // server-reflexive constructor.
    auto r = k.type == CandidateType::Host ? make_host_candidate(k.config)
             : k.type == CandidateType::Relay ? make_relay_candidate(k.config)
                                              : make_server_reflexive_candidate(k.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, k.error);
  }
  // A peer-reflexive candidate may lack a related address; it carries no server URL.
  CandidateConfig p;
  p.address = "192.0.2.3";
  // With a url given here, its absence below shows that the constructor dropped it.
  p.url = "stun:x";
  auto prflx = make_peer_reflexive_candidate(p).value();
  EXPECT_FALSE(prflx.related.has_value());
  EXPECT_FALSE(prflx.url.has_value());
}

TEST(CandidateEnums, TextsAreTotal) {
  EXPECT_STREQ(to_string(CandidateType::ServerReflexive), "srflx");
  // A value that matches no enumerator must still give text, so a caller can print the result
  // without a check.
  EXPECT_STREQ(to_string(static_cast<CandidateType>(99)), "unknown");
  EXPECT_STREQ(to_string(NetworkType::Udp6), "udp6");
  EXPECT_STREQ(to_string(static_cast<NetworkType>(99)), "unknown");
  EXPECT_STREQ(to_string(TcpType::SimultaneousOpen), "so");
  EXPECT_STREQ(to_string(static_cast<TcpType>(99)), "unknown");
  EXPECT_EQ(parse_network_type("UDP6"), NetworkType::Udp6);
  EXPECT_EQ(parse_network_type("tcp4"), NetworkType::Tcp4);
  // Unlike CandidateConfig::network, which takes a bare "udp", this parser needs the address
  // family in the name.
  EXPECT_FALSE(parse_network_type("udp").has_value());
  EXPECT_FALSE(parse_network_type("unspecified").has_value());
}

// The rows hold both ends of every range, so a shifted bound fails: 20 to 63 is Dtls, 128 to 191
// is Rtp, and the rest (0 to 19, 64 to 127, 192 to 255) falls to Stun.
TEST(Demux, FirstByteRanges) {
  struct Case {
    std::uint8_t byte;
    PacketKind kind;
  } cases[] = {{0, PacketKind::Stun},   {19, PacketKind::Stun},  {20, PacketKind::Dtls},  {63, PacketKind::Dtls},
               {64, PacketKind::Stun},  {127, PacketKind::Stun}, {128, PacketKind::Rtp},  {191, PacketKind::Rtp},
               {192, PacketKind::Stun}, {255, PacketKind::Stun}};
  for (const auto& c : cases) {
    // A uint8_t streams as a character, so the cast makes the trace show a number.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(classify_packet(c.byte), c.kind);
  }
}

}  // namespace
}  // namespace rtc::ice
