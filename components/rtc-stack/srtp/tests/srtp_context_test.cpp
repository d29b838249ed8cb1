/*
 * Runs both ends of an SRTP association in one process and checks round trips, replay windows,
 * index reuse and key layout. make_association() derives both ends from one random block, so what
 * client.local protects, server.remote opens, and the reverse. The packet builders are
 * deterministic: equal arguments give equal bytes, which the repeat tests rely on. Contexts
 * remember indices and digests, so the order of calls within a test matters and table rows that
 * send packets start with a new association.
 */
#include "rtc/srtp/srtp_context.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace rtc::srtp {
namespace {

// Builds the 12-byte fixed header and a payload that depends on the sequence number. Bytes 2 and 3
// carry the sequence number and bytes 8 to 11 the SSRC, where check_outbound() reads them. The
// timestamp stays the same for every packet.
base::Bytes rtp_packet(std::uint16_t seq, std::size_t payload = 100) {
  base::Bytes p = {0x80, 0x60, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0x10, 0x00,
                   0x12, 0x34, 0x56, 0x78};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(i * 7 + seq));
  return p;
}

// A receiver report with one report block (32 bytes) from sender `ssrc`.
base::Bytes rtcp_packet(std::uint8_t fill, std::uint32_t ssrc = 0x12345678) {
  // The RTCP length field counts 32-bit words less one: 7 means 8 words, or 32 bytes, which the 8
  // bytes here and the 24 below add up to.
  base::Bytes p = {0x81, 201, 0x00, 0x07, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16), std::uint8_t(ssrc >> 8),
                   std::uint8_t(ssrc)};
  for (int i = 0; i < 24; ++i) p.push_back(std::uint8_t(fill + i));
  return p;
}

// Keys for both ends of one association: the client's view and the server's view of the same
// exported material.
struct Association {
  SrtpContextPair client;
  SrtpContextPair server;
};

// The windows take effect on the two remote contexts alone, because make_srtp_contexts() creates
// the local ones without them. The checks are EXPECT, as gtest's ASSERT macros cannot be used in a
// function that returns a value.
Association make_association(SrtpProfile profile, ReplayWindows windows = {}) {
  auto material = base::random_bytes(keying_material_length(profile));
  // Both calls split the same material and differ just in the role flag, so the client's local key
  // and salt are the server's remote ones.
  auto client_keys = split_keying_material(profile, material, true);
  auto server_keys = split_keying_material(profile, material, false);
  EXPECT_TRUE(client_keys.ok() && server_keys.ok());
  auto client = make_srtp_contexts(*client_keys, windows);
  auto server = make_srtp_contexts(*server_keys, windows);
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().message);
  return Association{std::move(client).value(), std::move(server).value()};
}

constexpr SrtpProfile kProfiles[] = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm,
                                     SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::Aes128CmHmacSha1_32};

TEST(SrtpContext, EveryProfileRoundTripsAndRejectsReplayAndTampering) {
  for (SrtpProfile profile : kProfiles) {
    SCOPED_TRACE(to_string(profile));
    auto a = make_association(profile);

    // RTP both ways.
    auto plain = rtp_packet(1);
    auto protected_rtp = a.client.local.protect_rtp(plain);
    ASSERT_TRUE(protected_rtp.ok());
    EXPECT_GT(protected_rtp->size(), plain.size());
    // The first 12 bytes are the header, which SRTP authenticates but leaves readable, so the
    // comparison for encryption starts at the payload.
    EXPECT_NE(base::Bytes(protected_rtp->begin() + 12, protected_rtp->begin() + 40),
              base::Bytes(plain.begin() + 12, plain.begin() + 40));
    auto back = a.server.remote.unprotect_rtp(*protected_rtp);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, plain);
    auto reverse = a.server.local.protect_rtp(rtp_packet(7));
    ASSERT_TRUE(reverse.ok());
    EXPECT_EQ(*a.client.remote.unprotect_rtp(*reverse), rtp_packet(7));

    // The same packet again is a replay.
    auto replay = a.server.remote.unprotect_rtp(*protected_rtp);
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().message, "srtp: replayed packet");

    // One flipped payload bit fails authentication.
    auto tampered = *a.client.local.protect_rtp(rtp_packet(2));
    // Byte 20 lies in the payload, behind the 12-byte header. The packet has the new sequence
    // number 2, so the replay check does not answer before authentication does.
    tampered[20] ^= 0x01;
    auto bad = a.server.remote.unprotect_rtp(tampered);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "srtp: authentication failed");

    // RTCP: round trip, replay, tampering.
    auto rtcp = rtcp_packet(3);
    auto protected_rtcp = a.client.local.protect_rtcp(rtcp);
    ASSERT_TRUE(protected_rtcp.ok());
    auto rtcp_back = a.server.remote.unprotect_rtcp(*protected_rtcp);
    ASSERT_TRUE(rtcp_back.ok()) << rtcp_back.error().message;
    EXPECT_EQ(*rtcp_back, rtcp);
    // The duplicate is refused inside libsrtp, so run() returns the error before unprotect_rtcp()
    // reaches its own window check.
    auto rtcp_replay = a.server.remote.unprotect_rtcp(*protected_rtcp);
    ASSERT_FALSE(rtcp_replay.ok());
    EXPECT_EQ(rtcp_replay.error().message, "srtp: replayed packet");
    auto rtcp_tampered = *a.client.local.protect_rtcp(rtcp_packet(4));
    // Byte 10 is past the 8 bytes of RTCP header and sender SSRC, so the flip hits the encrypted
    // part.
    rtcp_tampered[10] ^= 0x80;
    auto rtcp_bad = a.server.remote.unprotect_rtcp(rtcp_tampered);
    ASSERT_FALSE(rtcp_bad.ok());
    EXPECT_EQ(rtcp_bad.error().message, "srtp: authentication failed");
  }
}

TEST(SrtpContext, OutboundRetransmissionOfTheSamePacketIsProtectedAgain) {
  auto a = make_association(SrtpProfile::AeadAes128Gcm);
  auto first = a.client.local.protect_rtp(rtp_packet(5));
  auto again = a.client.local.protect_rtp(rtp_packet(5));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(again.ok()) << again.error().message;
  // Same key, same index and same bytes give the same output, so a resend reveals nothing beyond
  // the first transmission.
  EXPECT_EQ(*first, *again);
}

base::Bytes with_ssrc(base::Bytes packet, std::uint8_t last_ssrc_byte) {
  // Byte 11 is the lowest byte of the SSRC. Changing 0x78 to 0x79 makes another stream with its
  // own index space and digest ring.
  packet[11] = last_ssrc_byte;
  return packet;
}

// Under one SRTP index only one packet may ever be protected: a second, different one reuses the
// keystream and, under AES-GCM, the IV (two tags under one IV give away the authentication key).
TEST(SrtpContext, AnIndexProtectsOnlyOnePacket) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> before;  // protected first, in order
    base::Bytes packet;               // then this one
    bool accepted;
  };
  auto changed_payload = rtp_packet(10);
  changed_payload.back() ^= 0x01;
  auto changed_header = rtp_packet(10);
  changed_header[1] = 0x61;  // another payload type, same index
  // These runs sit on both sides of kRepeatWindow (2048). After 10..2057, packet 10 is 2047 behind
  // and its digest is still in the ring. Packet 2058 makes it 2048 behind and also takes its slot,
  // since 2058 % 2048 is 10.
  std::vector<base::Bytes> run_to_2057, run_to_2058;
  for (std::uint16_t s = 10; s <= 2058; ++s) (s <= 2057 ? run_to_2057 : run_to_2058).push_back(rtp_packet(s));
  // Until here this vector holds packet 2058 alone; the shorter run goes in front so that the
  // packets are protected in ascending order.
  run_to_2058.insert(run_to_2058.begin(), run_to_2057.begin(), run_to_2057.end());
  // The late first use passes because the ring slot of index 10 is still unused, so there is no
  // digest to compare with.
  const Case cases[] = {
      {"identical repeat", {rtp_packet(10), rtp_packet(11)}, rtp_packet(10), true},
      {"other payload, same index", {rtp_packet(10), rtp_packet(11)}, changed_payload, false},
      {"other header, same index", {rtp_packet(10)}, changed_header, false},
      {"same sequence number, other ssrc", {rtp_packet(10)}, with_ssrc(changed_payload, 0x79), true},
      {"late first use inside the window", {rtp_packet(12)}, rtp_packet(10), true},
      {"identical repeat 2047 behind", run_to_2057, rtp_packet(10), true},
      {"identical repeat 2048 behind", run_to_2058, rtp_packet(10), false},
  };
  for (SrtpProfile profile : kProfiles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(to_string(profile) + ": " + c.name);
      // A new association per row keeps the digests of one row from deciding the next.
      auto a = make_association(profile);
      // The packets sent before are not handed to the receiver. An accepted repeat is therefore
      // its first arrival there and opens instead of failing as a replay.
      for (const auto& p : c.before) ASSERT_TRUE(a.client.local.protect_rtp(p).ok());
      auto result = a.client.local.protect_rtp(c.packet);
      ASSERT_EQ(result.ok(), c.accepted) << (result.ok() ? "" : result.error().message);
      if (!result.ok()) {
        // This code comes from check_outbound(), which refuses the packet before libsrtp is
        // called.
        EXPECT_EQ(result.error().code, base::ErrorCode::InvalidInput);
        continue;
      }
      // Whatever is accepted reaches the receiver as it was sent (a repeat then as a replay).
      auto plain = a.server.remote.unprotect_rtp(*result);
      ASSERT_TRUE(plain.ok()) << plain.error().message;
      EXPECT_EQ(*plain, c.packet);
    }
  }
  // A refused packet does not poison its index: the original may still be resent.
  auto a = make_association(SrtpProfile::AeadAes128Gcm);
  auto original = *a.client.local.protect_rtp(rtp_packet(10));
  // The refusal returns before protect_rtp() writes the ring slot, which therefore still holds the
  // digest of the original.
  ASSERT_FALSE(a.client.local.protect_rtp(changed_payload).ok());
  EXPECT_EQ(*a.client.local.protect_rtp(rtp_packet(10)), original);
}

// Sends `count` packets, holds back the first, and reports whether it is still accepted after the
// others have arrived.
struct WindowCase {
  const char* name;
  // A 0 selects the default of 64, so {128, 0} widens the SRTP window and leaves the SRTCP one at
  // its default.
  ReplayWindows windows;
  bool rtcp;
  int behind;     // how many newer packets arrive before the held-back one
  bool accepted;
};

TEST(SrtpContext, ReplayWindowsBoundHowLateAPacketMayArrive) {
  // A packet passes while its distance from the newest one is below the window: with 64, the held
  // packet 1000 is accepted after 1063 and refused after 1064. For SRTCP, libsrtp alone would
  // still take 64 behind, so that row tests the context's own check.
  const WindowCase cases[] = {
      {"srtp default 64, 63 behind", {}, false, 63, true},
      {"srtp default 64, 64 behind", {}, false, 64, false},
      {"srtp 128, 100 behind", {128, 0}, false, 100, true},
      {"srtcp default 64, 63 behind", {}, true, 63, true},
      {"srtcp default 64, 64 behind", {}, true, 64, false},
      {"srtcp 128, 100 behind", {0, 128}, true, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under this AES-CM profile unprotect_rtcp() finds the SRTCP index 14 bytes from the end,
    // before the 10-byte tag. The per-sender test below uses AES-GCM, where the index is the last
    // 4 bytes.
    auto a = make_association(SrtpProfile::Aes128CmHmacSha1_80, c.windows);
    auto protect = [&](int i) {
      return c.rtcp ? *a.client.local.protect_rtcp(rtcp_packet(std::uint8_t(i)))
                    : *a.client.local.protect_rtp(rtp_packet(std::uint16_t(1000 + i)));
    };
    auto unprotect = [&](const base::Bytes& p) {
      return c.rtcp ? a.server.remote.unprotect_rtcp(p) : a.server.remote.unprotect_rtp(p);
    };
    // This must be protected before the loop: libsrtp numbers SRTCP packets in the order of the
    // protect calls, so a later call would not give the oldest index.
    auto held = protect(0);
    for (int i = 1; i <= c.behind; ++i) ASSERT_TRUE(unprotect(protect(i)).ok()) << i;
    auto late = unprotect(held);
    EXPECT_EQ(late.ok(), c.accepted) << (late.ok() ? "" : late.error().message);
  }
}

// Every sender numbers its SRTCP packets from 0: a sender that reports ten times as often as another
// must not push the other's reports out of the window, and each sender's window still holds.
TEST(SrtpContext, SrtcpReplayWindowIsKeptPerSender) {
  auto a = make_association(SrtpProfile::AeadAes128Gcm);
  constexpr std::uint32_t kBusy = 0x0A0A0A0A, kQuiet = 0x0B0B0B0B;
  auto held_quiet = *a.client.local.protect_rtcp(rtcp_packet(0, kQuiet));
  ASSERT_TRUE(a.server.remote.unprotect_rtcp(*a.client.local.protect_rtcp(rtcp_packet(1, kQuiet))).ok());
  // At the end the busy sender has sent 1000 reports and the quiet one about 100. One shared
  // highest index would put the quiet sender some 900 behind and refuse it; find_or_add() keeps
  // one per SSRC.
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(a.server.remote.unprotect_rtcp(*a.client.local.protect_rtcp(rtcp_packet(std::uint8_t(i), kBusy))).ok())
          << "busy sender, round " << round;
    }
    auto quiet = a.server.remote.unprotect_rtcp(*a.client.local.protect_rtcp(rtcp_packet(std::uint8_t(round), kQuiet)));
    ASSERT_TRUE(quiet.ok()) << "quiet sender, round " << round << ": " << quiet.error().message;
  }
  // The quiet sender's first report is 101 of its own packets behind: outside its window of 64.
  auto late = a.server.remote.unprotect_rtcp(held_quiet);
  // 101 behind is still within libsrtp's 128, so the library accepts the report and the narrower
  // check in unprotect_rtcp() refuses it (101 >= 64).
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "srtp: packet older than the replay window");
}

TEST(SrtpContext, ContextsOfANewHandshakeRejectPacketsUnderTheOldKeys) {
  auto first = make_association(SrtpProfile::AeadAes128Gcm);
  // This packet is never delivered to the first receiver. The new receiver also starts with no
  // replay history, so the keys alone decide the outcome.
  auto old_packet = *first.client.local.protect_rtp(rtp_packet(9));
  // A second handshake: both sides replace both contexts.
  first = make_association(SrtpProfile::AeadAes128Gcm);
  auto r = first.server.remote.unprotect_rtp(old_packet);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "srtp: authentication failed");
  // Sequence number 9 is used again on purpose: the packet that failed authentication must not
  // have marked that index as received.
  auto fresh = *first.client.local.protect_rtp(rtp_packet(9));
  EXPECT_TRUE(first.server.remote.unprotect_rtp(fresh).ok());
}

TEST(SrtpContext, RejectsBadKeysWindowsAndPackets) {
  base::Bytes key16(16, 1), salt14(14, 2), salt12(12, 2);
  // Each row has one fault. The 14-byte salt would suit AES-CM but GCM needs 12, AES-256 needs a
  // 32-byte key, and the windows 32 and 129 fall just outside the accepted 64..32767 and 64..128.
  struct Case {
    const char* name;
    SrtpProfile profile;
    base::ByteView key, salt;
    ReplayWindows windows;
  } cases[] = {
      {"gcm salt of 14", SrtpProfile::AeadAes128Gcm, key16, salt14, {}},
      {"256 key of 16", SrtpProfile::AeadAes256Gcm, key16, salt12, {}},
      {"srtp window 32", SrtpProfile::Aes128CmHmacSha1_80, key16, salt14, {32, 0}},
      {"srtcp window 129", SrtpProfile::Aes128CmHmacSha1_80, key16, salt14, {0, 129}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SrtpContext::create(c.profile, c.key, c.salt, Direction::Inbound, c.windows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, base::ErrorCode::InvalidInput);
  }
  // 60 bytes is the AES-CM size; AES-128-GCM needs 2 * (16 + 12) = 56.
  EXPECT_FALSE(split_keying_material(SrtpProfile::AeadAes128Gcm, base::Bytes(60), true).ok());

  auto a = make_association(SrtpProfile::AeadAes128Gcm);
  EXPECT_FALSE(a.server.remote.unprotect_rtp(base::Bytes{0x80, 0x60, 0x00}).ok());
  // Nine bytes would hold the 8-byte RTCP header but not the 4-byte index as well, so the minimum
  // is 12.
  EXPECT_FALSE(a.server.remote.unprotect_rtcp(base::Bytes(9, 0x81)).ok());
  EXPECT_FALSE(a.client.local.protect_rtp(base::Bytes(4, 0x80)).ok());
  // The direction is checked before the length and before libsrtp, so even a well-formed packet
  // gives a State error here.
  EXPECT_EQ(a.client.local.unprotect_rtp(rtp_packet(1)).error().code, base::ErrorCode::State);
}

TEST(SrtpKeys, SplitFollowsTheRfc5764Layout) {
  base::Bytes material(keying_material_length(SrtpProfile::AeadAes128Gcm));
  // Each byte holds its own offset, so the values checked below are positions in the material.
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = std::uint8_t(i);
  auto client = split_keying_material(SrtpProfile::AeadAes128Gcm, material, true);
  auto server = split_keying_material(SrtpProfile::AeadAes128Gcm, material, false);
  ASSERT_TRUE(client.ok() && server.ok());
  // client key 0..15, server key 16..31, client salt 32..43, server salt 44..55.
  EXPECT_EQ(client->local_key.view()[0], 0);
  EXPECT_EQ(client->remote_key.view()[0], 16);
  EXPECT_EQ(client->local_salt.view()[0], 32);
  EXPECT_EQ(client->remote_salt.view()[0], 44);
  EXPECT_EQ(server->local_key.view()[0], 16);
  // The server's remote salt is the client's, at 32..43, so its last byte is 43.
  EXPECT_EQ(server->remote_salt.view()[11], 43);
  // Two keys and two salts: 2 * (16 + 14) = 60 here and 2 * (32 + 12) = 88 for AES-256-GCM.
  EXPECT_EQ(keying_material_length(SrtpProfile::Aes128CmHmacSha1_32), 60u);
  EXPECT_EQ(keying_material_length(SrtpProfile::AeadAes256Gcm), 88u);
}

TEST(SrtpProfileNames, AreTotal) {
  EXPECT_EQ(to_string(SrtpProfile::Aes128CmHmacSha1_32), "SRTP_AES128_CM_HMAC_SHA1_32");
  // No case matches 9, so to_string() falls out of its switch and prints the number.
  EXPECT_EQ(to_string(static_cast<SrtpProfile>(9)), "unknown(9)");
  EXPECT_FALSE(profile_from_code(kUnsupportedProfileCode).has_value());
}

}  // namespace
}  // namespace rtc::srtp
