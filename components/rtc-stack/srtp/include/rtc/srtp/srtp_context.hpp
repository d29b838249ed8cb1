// SRTP and SRTCP contexts (RFC 3711, RFC 7714) for one direction of a DTLS-SRTP association.
//
// An outbound context protects every stream this side sends; an inbound context unprotects every
// stream the peer sends and enforces the replay windows. Contexts are owned by one caller at a time
// and are not thread-safe. A new handshake builds new contexts, which simply replace the old ones.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/srtp_profile.hpp"

namespace rtc::srtp {

enum class Direction {
  Outbound,  // protects what this side sends
  Inbound,   // unprotects what the peer sends
};

// is_replay() is true for the error of an unprotect that refused a packet its replay window had
// already taken: a repeat of one that came, which a network or a resend made, not a forgery.
bool is_replay(const base::Error& error);

// Replay windows of an inbound context, in packets, each kept per sender SSRC (every sender numbers
// its own packets, RFC 3711 section 3.3.2); 0 stands for 64. The SRTP window may be 64 to
// 32767; the SRTCP window 64 to 128 (the SRTCP replay database of the library is 128 packets wide).
struct ReplayWindows {
  std::uint64_t srtp = 0;
  std::uint64_t srtcp = 0;
};

// initialize_library() starts the SRTP library once for the process; later calls return the first
// outcome. The start runs the library's cipher self-tests (tens of milliseconds), so callers that can
// start it ahead of a handshake do, and keep it off the handshake's path; create() starts it too.
// Thread-safe.
base::Status initialize_library();

class SrtpContext {
 public:
  // create() builds a context from a master key and salt of the profile's lengths. Fails with an
  // invalid-input error for wrong lengths or windows, with an internal error when the library fails.
  static base::Result<SrtpContext> create(SrtpProfile profile, base::ByteView master_key,
                                          base::ByteView master_salt, Direction direction,
                                          ReplayWindows windows = {});
  ~SrtpContext();
  SrtpContext(SrtpContext&&) noexcept;
  SrtpContext& operator=(SrtpContext&&) noexcept;
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // protect_rtp() / protect_rtcp() turn one plain RTP packet or compound RTCP packet into its
  // protected form (outbound contexts only). Each SRTP index (SSRC, rollover counter, sequence
  // number) protects one packet only: a byte-identical repeat within the last 2048 packets of its
  // stream (a NACK resend) is protected again and gives the same bytes, while a different packet
  // under an index already used is refused ("srtp: rtp packet <n> differs from the packet already
  // protected under its index"), as is a packet further behind its stream than that.
  base::Result<base::Bytes> protect_rtp(base::ByteView packet);
  base::Result<base::Bytes> protect_rtcp(base::ByteView packet);

  // unprotect_rtp() / unprotect_rtcp() authenticate, check the replay window and decrypt (inbound
  // contexts only). Errors: "srtp: authentication failed", "srtp: replayed packet", "srtp: packet
  // older than the replay window", or a malformed-packet text.
  base::Result<base::Bytes> unprotect_rtp(base::ByteView packet);
  base::Result<base::Bytes> unprotect_rtcp(base::ByteView packet);

  SrtpProfile profile() const;
  Direction direction() const;

 private:
  struct Impl;
  explicit SrtpContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The two contexts of one association: local protects, remote unprotects.
struct SrtpContextPair {
  SrtpContext local;
  SrtpContext remote;
};

// make_srtp_contexts() builds both contexts from split keys; the replay windows apply to the remote
// (inbound) context only.
base::Result<SrtpContextPair> make_srtp_contexts(const SrtpKeys& keys, ReplayWindows windows = {});

}  // namespace rtc::srtp
