/*
 * Checks the transport's stateless rules with tables of inputs and exact results, and its two
 * process-wide generators by the properties their values must have. Error texts are compared in
 * full, so a change of wording in the rules fails here as well. No transport or socket is created.
 */
#include "transport_rules.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(TransportRules, IceServerUrlCheck) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", nullptr},
      {"STUN:stun.example.org:19302", nullptr},
      {"stuns:stun.example.org:5349", nullptr},
      {"stun", nullptr},
      {"turn:relay.example.org:3478", "TURN server configured (turn:relay.example.org:3478): relay is forbidden in MVP (invariant 4)"},
      {"TuRnS:relay.example.org", "TURN server configured (TuRnS:relay.example.org): relay is forbidden in MVP (invariant 4)"},
      {"HTTP://example.org", "unsupported ICE server scheme http in HTTP://example.org"},
      {"", "unsupported ICE server scheme  in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto status = check_ice_server_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
  }
}

TEST(TransportRules, TuningOrder) {
  // The fields are given as initial, min, max, but the message prints min, initial, max: {200000,
  // 300000, 12000000} reads 300000..200000..12000000. Both bounds are inclusive, so three equal
  // values pass.
  EXPECT_TRUE(check_tuning({4'000'000, 300'000, 12'000'000}).ok());
  EXPECT_TRUE(check_tuning({500'000, 500'000, 500'000}).ok());
  auto low = check_tuning({200'000, 300'000, 12'000'000});
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().message, "congestion tuning must satisfy min<=initial<=max (got 300000..200000..12000000)");
  auto high = check_tuning({13'000'000, 300'000, 12'000'000});
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.error().message, "congestion tuning must satisfy min<=initial<=max (got 300000..13000000..12000000)");
}

TEST(TransportRules, FrameIdExtensionIdInADescription) {
  struct Case {
    const char* name;
    const char* sdp;
    std::optional<std::uint8_t> id;
  };
  // The id has to fit in eight bits, so 255 is accepted and 300 gives no id instead of a truncated
  // 44. A line with the right URI but an unreadable id ends the search, even when a good line
  // follows.
  const Case cases[] = {
      {"plain", "v=0\r\na=extmap:3 urn:ov:frame-id\r\n", 3},
      {"direction suffix", "a=extmap:12/sendonly urn:ov:frame-id\n", 12},
      {"leading white space", "v=0\n   \ta=extmap:7 urn:ov:frame-id  \r\n", 7},
      {"plus sign", "a=extmap:+9 urn:ov:frame-id\n", 9},
      {"255 fits", "a=extmap:255 urn:ov:frame-id\n", 255},
      {"300 does not", "a=extmap:300 urn:ov:frame-id\n", std::nullopt},
      {"no such uri", "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\n", std::nullopt},
      {"the first matching line decides", "a=extmap:x urn:ov:frame-id\na=extmap:4 urn:ov:frame-id\n", std::nullopt},
      {"other extensions before it", "a=extmap:1 urn:a\r\na=extmap:5 urn:ov:frame-id\r\n", 5},
      {"a sign alone", "a=extmap:+ urn:ov:frame-id\n", std::nullopt},
      {"a negative id", "a=extmap:-1 urn:ov:frame-id\n", std::nullopt},
      {"a prefix of the uri", "a=extmap:3 urn:ov:frame-idx\n", std::nullopt},
      {"no colon after extmap", "a=extmap 3 urn:ov:frame-id\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_frame_id_extension_id(c.sdp), c.id);
  }
}

TEST(TransportRules, CandidateTypeNamesAndStates) {
  const char* names[] = {"unknown", "host", "srflx", "prflx", "relay", "unknown"};
  for (std::uint8_t t = 0; t < 6; ++t) EXPECT_STREQ(candidate_type_name(t), names[t]);
  EXPECT_STREQ(candidate_type_name(255), "unknown");

  using S = node::TransportState;
  // Indexed by the numeric value of PeerConnectionState, so renumbering that enum breaks this
  // table. Values 0 and 2 both map to Connecting.
  const S expected[] = {S::Connecting, S::New, S::Connecting, S::Connected, S::Disconnected, S::Failed, S::Closed};
  for (std::uint8_t s = 0; s < 7; ++s) {
    EXPECT_EQ(transport_state_of(static_cast<PeerConnectionState>(s)), expected[s]) << int(s);
  }
}

TEST(TransportRules, VideoSsrcIsNeverZeroAndDiffersPerCounter) {
  // Zero inputs still give 1. The loop below expects the low bit set in each result, and an odd
  // number cannot be zero.
  EXPECT_EQ(video_ssrc(0, 0), 1u);
  EXPECT_NE(video_ssrc(123456789, 0), video_ssrc(123456789, 1));
  for (std::uint64_t n = 0; n < 1000; ++n) EXPECT_EQ(video_ssrc(n * 7919, n) & 1u, 1u);
  EXPECT_NE(next_video_ssrc(), next_video_ssrc());
}

TEST(TransportRules, EmulationSeedsAdvanceByAFixedStep) {
  // Drawn in separate statements so that a is surely the earlier seed; the unsigned b - a would
  // wrap to a huge value otherwise.
  const std::uint64_t a = next_emulation_seed();
  const std::uint64_t b = next_emulation_seed();
  EXPECT_EQ(a & 1u, 1u);
  EXPECT_EQ(b & 1u, 1u);
  // The counter moves by 0x9E37; setting the low bit shifts the seeds by at most one.
  EXPECT_GE(b - a, 0x9E36u);
  // The step is odd, so the counter's parity flips on each call. From an even value a gains one
  // and b does not, giving 0x9E36; from an odd value only b gains one, giving 0x9E38.
  EXPECT_LE(b - a, 0x9E38u);
  // A lower bound and not an exact value, since earlier calls in the same process may already have
  // advanced the counter.
  EXPECT_GE(a, 0x5EED0001u);
}

}  // namespace
}  // namespace transport
