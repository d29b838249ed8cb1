// The libsrtp2 adapter: every call into libsrtp of this stack is in this file.
#include "rtc/srtp/srtp_context.hpp"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace rtc::srtp {
namespace {

constexpr std::size_t kMinRtpLength = 12;   // fixed RTP header
constexpr std::size_t kMinRtcpLength = 8;   // RTCP header with the sender SSRC
constexpr std::size_t kMaxPacketLength = 65535;
constexpr std::uint64_t kDefaultWindow = 64;
constexpr std::uint64_t kMaxSrtpWindow = 0x7fff;  // libsrtp's limit
constexpr std::uint64_t kMaxSrtcpWindow = 128;   // width of libsrtp's SRTCP replay database
// SRTCP authentication tag of the AES-CM profiles: 80 bits for both, RFC 5764 section 4.1.2.
constexpr std::size_t kCmRtcpTagLength = 10;

base::Status init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) {
    return base::internal_error("srtp: library initialisation failed (" +
                                std::to_string(static_cast<int>(status)) + ")");
  }
  return {};
}

base::Error status_error(std::string_view op, srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail: return base::peer_error("srtp: authentication failed");
    case srtp_err_status_replay_fail: return base::peer_error("srtp: replayed packet");
    case srtp_err_status_replay_old: return base::peer_error("srtp: packet older than the replay window");
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return base::invalid_input("srtp: " + std::string(op) + ": malformed packet");
    default:
      return base::internal_error("srtp: " + std::string(op) + " failed (" +
                                  std::to_string(static_cast<int>(status)) + ")");
  }
}

std::uint64_t effective(std::uint64_t window) { return window == 0 ? kDefaultWindow : window; }

}  // namespace

struct SrtpContext::Impl {
  srtp_t session = nullptr;
  SrtpProfile profile{};
  Direction direction{};
  std::uint64_t srtcp_window = kDefaultWindow;
  // Highest authenticated SRTCP index seen, for the SRTCP window narrower than libsrtp's.
  std::optional<std::uint32_t> srtcp_highest;

  ~Impl() {
    if (session != nullptr) srtp_dealloc(session);
  }
};

SrtpContext::SrtpContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpContext::~SrtpContext() = default;
SrtpContext::SrtpContext(SrtpContext&&) noexcept = default;
SrtpContext& SrtpContext::operator=(SrtpContext&&) noexcept = default;

SrtpProfile SrtpContext::profile() const { return impl_->profile; }
Direction SrtpContext::direction() const { return impl_->direction; }

base::Result<SrtpContext> SrtpContext::create(SrtpProfile profile, base::ByteView master_key,
                                              base::ByteView master_salt, Direction direction,
                                              ReplayWindows windows) {
  ORV_TRY(init_library());
  if (!profile_from_code(static_cast<std::uint16_t>(profile))) {
    return base::invalid_input("srtp: unsupported profile " + to_string(profile));
  }
  if (master_key.size() != master_key_length(profile) || master_salt.size() != master_salt_length(profile)) {
    return base::invalid_input("srtp: " + to_string(profile) + " needs a " +
                               std::to_string(master_key_length(profile)) + "-byte key and a " +
                               std::to_string(master_salt_length(profile)) + "-byte salt");
  }
  const std::uint64_t srtp_window = effective(windows.srtp);
  const std::uint64_t srtcp_window = effective(windows.srtcp);
  if (srtp_window < kDefaultWindow || srtp_window > kMaxSrtpWindow) {
    return base::invalid_input("srtp: replay window " + std::to_string(srtp_window) +
                               " outside 64..32767");
  }
  if (srtcp_window < kDefaultWindow || srtcp_window > kMaxSrtcpWindow) {
    return base::invalid_input("srtp: srtcp replay window " + std::to_string(srtcp_window) +
                               " outside 64..128");
  }

  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  const auto lib_profile = static_cast<srtp_profile_t>(profile);
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, lib_profile) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, lib_profile) != srtp_err_status_ok) {
    return base::internal_error("srtp: library cannot build " + to_string(profile));
  }
  // libsrtp takes key and salt as one buffer; it is wiped as soon as the session holds its copy.
  SecretBytes key_and_salt(master_key.size() + master_salt.size());
  std::memcpy(key_and_salt.data(), master_key.data(), master_key.size());
  std::memcpy(key_and_salt.data() + master_key.size(), master_salt.data(), master_salt.size());
  policy.key = key_and_salt.data();
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = srtp_window;
  // A NACK responder resends a packet unchanged (same sequence number, same payload): that must
  // protect again. Inbound duplicates are still refused by the receiver's window.
  policy.allow_repeat_tx = direction == Direction::Outbound ? 1 : 0;
  policy.next = nullptr;

  auto impl = std::make_unique<Impl>();
  impl->profile = profile;
  impl->direction = direction;
  impl->srtcp_window = srtcp_window;
  const srtp_err_status_t status = srtp_create(&impl->session, &policy);
  if (status != srtp_err_status_ok) {
    impl->session = nullptr;
    return status_error("create", status);
  }
  return SrtpContext(std::move(impl));
}

namespace {

base::Status check_length(std::string_view what, base::ByteView packet, std::size_t min) {
  if (packet.size() < min) {
    return base::invalid_input("srtp: " + std::string(what) + " of " + std::to_string(packet.size()) +
                               " bytes is shorter than " + std::to_string(min));
  }
  if (packet.size() > kMaxPacketLength) {
    return base::invalid_input("srtp: " + std::string(what) + " of " + std::to_string(packet.size()) +
                               " bytes is too long");
  }
  return {};
}

// run() copies the packet into a buffer with room for the trailer and applies one libsrtp call.
template <class Fn>
base::Result<base::Bytes> run(std::string_view op, base::ByteView packet, Fn&& fn) {
  base::Bytes buffer(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::memcpy(buffer.data(), packet.data(), packet.size());
  int length = static_cast<int>(packet.size());
  const srtp_err_status_t status = fn(buffer.data(), &length);
  if (status != srtp_err_status_ok) return status_error(op, status);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

}  // namespace

base::Result<base::Bytes> SrtpContext::protect_rtp(base::ByteView packet) {
  if (impl_->direction != Direction::Outbound) return base::state_error("srtp: protect on an inbound context");
  ORV_TRY(check_length("rtp packet", packet, kMinRtpLength));
  return run("protect rtp", packet, [&](void* data, int* len) { return srtp_protect(impl_->session, data, len); });
}

base::Result<base::Bytes> SrtpContext::protect_rtcp(base::ByteView packet) {
  if (impl_->direction != Direction::Outbound) return base::state_error("srtp: protect on an inbound context");
  ORV_TRY(check_length("rtcp packet", packet, kMinRtcpLength));
  return run("protect rtcp", packet,
             [&](void* data, int* len) { return srtp_protect_rtcp(impl_->session, data, len); });
}

base::Result<base::Bytes> SrtpContext::unprotect_rtp(base::ByteView packet) {
  if (impl_->direction != Direction::Inbound) return base::state_error("srtp: unprotect on an outbound context");
  ORV_TRY(check_length("srtp packet", packet, kMinRtpLength));
  return run("unprotect rtp", packet,
             [&](void* data, int* len) { return srtp_unprotect(impl_->session, data, len); });
}

base::Result<base::Bytes> SrtpContext::unprotect_rtcp(base::ByteView packet) {
  if (impl_->direction != Direction::Inbound) return base::state_error("srtp: unprotect on an outbound context");
  ORV_TRY(check_length("srtcp packet", packet, kMinRtcpLength + 4));
  const bool aead = impl_->profile == SrtpProfile::AeadAes128Gcm || impl_->profile == SrtpProfile::AeadAes256Gcm;
  const std::size_t trailer = 4 + (aead ? 0 : kCmRtcpTagLength);
  if (packet.size() < kMinRtcpLength + trailer) {
    return base::invalid_input("srtp: srtcp packet of " + std::to_string(packet.size()) + " bytes has no trailer");
  }
  const std::uint8_t* e_index = packet.data() + packet.size() - trailer;
  const std::uint32_t index = ((std::uint32_t(e_index[0]) << 24) | (std::uint32_t(e_index[1]) << 16) |
                               (std::uint32_t(e_index[2]) << 8) | std::uint32_t(e_index[3])) & 0x7fffffffu;
  ORV_ASSIGN_OR_RETURN(base::Bytes plain, run("unprotect rtcp", packet, [&](void* data, int* len) {
                         return srtp_unprotect_rtcp(impl_->session, data, len);
                       }));
  // The index is authenticated now. libsrtp refuses duplicates within 128 packets; a narrower
  // configured window also refuses packets that far behind the newest one.
  auto& highest = impl_->srtcp_highest;
  if (highest && index < *highest && *highest - index >= impl_->srtcp_window) {
    return base::peer_error("srtp: packet older than the replay window");
  }
  if (!highest || index > *highest) highest = index;
  return plain;
}

base::Result<SrtpContextPair> make_srtp_contexts(const SrtpKeys& keys, ReplayWindows windows) {
  ORV_ASSIGN_OR_RETURN(SrtpContext local, SrtpContext::create(keys.profile, keys.local_key.view(),
                                                              keys.local_salt.view(), Direction::Outbound));
  ORV_ASSIGN_OR_RETURN(SrtpContext remote, SrtpContext::create(keys.profile, keys.remote_key.view(),
                                                               keys.remote_salt.view(), Direction::Inbound,
                                                               windows));
  return SrtpContextPair{std::move(local), std::move(remote)};
}

}  // namespace rtc::srtp
