// The libsrtp2 adapter: every call into libsrtp of this stack is in this file.
#include "rtc/srtp/srtp_context.hpp"

#include <srtp2/srtp.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"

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
// How far behind its stream's newest packet an outbound packet may be protected again (a NACK
// resend): the digest of each of the last kRepeatWindow indices is kept. It covers the NACK
// responder's history; the library's outbound replay window is set to the same width.
constexpr std::uint64_t kRepeatWindow = 2048;
// Streams remembered at most per context; beyond, the least recently used one is forgotten. An
// outbound stream forgotten can no longer protect its indices again; an inbound SRTCP stream
// forgotten starts its window afresh (the library's own replay database still refuses duplicates).
constexpr std::size_t kMaxStreams = 64;

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// find_or_add() returns the entry of `ssrc`, adding one and evicting the least recently used entry
// when the map is full; `last_use` of the entry is stamped with the next use count.
template <class Stream>
Stream& find_or_add(std::map<std::uint32_t, Stream>& streams, std::uint32_t ssrc, std::uint64_t& uses) {
  auto it = streams.find(ssrc);
  if (it == streams.end()) {
    if (streams.size() >= kMaxStreams) {
      auto oldest = std::min_element(streams.begin(), streams.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      streams.erase(oldest);
    }
    it = streams.emplace(ssrc, Stream{}).first;
  }
  it->second.last_use = ++uses;
  return it->second;
}

// keep_backend_open() makes a session that lives as long as the process and protects nothing. The
// library's crypto backend may be opened by every cipher it allocates and closed by the last one it
// frees (Debian's libsrtp2 uses NSS, which then loads its modules again: about 1.4 ms for each new
// context, two per handshake, and more for a second handshake after the first session ended). With
// this session alive the backend stays open. Its key is random and never used.
srtp_err_status_t keep_backend_open() {
  static srtp_t keeper = nullptr;  // released with the process, like the library itself
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  SecretBytes key(SRTP_AES_GCM_128_KEY_LEN_WSALT);
  base::fill_random(key.span());
  policy.key = key.data();
  policy.ssrc.type = ssrc_any_outbound;
  policy.window_size = 128;
  return srtp_create(&keeper, &policy);
}

base::Status init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
    status = srtp_init();
    if (status == srtp_err_status_ok) status = keep_backend_open();
  });
  if (status != srtp_err_status_ok) {
    return base::internal_error("srtp: library initialisation failed (" +
                                std::to_string(static_cast<int>(status)) + ")");
  }
  return {};
}

constexpr std::string_view kReplayed = "srtp: replayed packet";

base::Error status_error(std::string_view op, srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail: return base::peer_error("srtp: authentication failed");
    case srtp_err_status_replay_fail: return base::peer_error(std::string(kReplayed));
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

// What an outbound context remembers of one SSRC: the packet index space as the library extends it
// (the rollover counter follows the nearest-value rule of RFC 3711 section 3.3.1) and a digest of the
// packet protected under each recent index. Protecting a second, different packet under an index
// reuses the keystream (and under AES-GCM the IV, which gives away the authentication key), so only a
// byte-identical repeat is allowed.
struct OutboundStream {
  struct Sent {
    std::uint64_t index = 0;
    bool used = false;
    std::array<std::uint8_t, 32> digest{};
  };
  std::optional<std::uint64_t> highest;
  std::vector<Sent> ring = std::vector<Sent>(kRepeatWindow);
  std::uint64_t last_use = 0;

  std::uint64_t index_of(std::uint16_t seq) const {
    if (!highest) return seq;
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*highest)));
    const auto signed_index = static_cast<std::int64_t>(*highest) + diff;
    return signed_index < 0 ? static_cast<std::uint64_t>(signed_index + 0x10000) : static_cast<std::uint64_t>(signed_index);
  }
};

// What an inbound context remembers of one SSRC's SRTCP: the highest authenticated index. Each
// sender numbers its SRTCP packets on its own (RFC 3711 section 3.4), so every SSRC has a window.
struct InboundRtcpStream {
  std::optional<std::uint32_t> highest;
  std::uint64_t last_use = 0;
};

std::array<std::uint8_t, 32> digest_of(base::ByteView packet) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(packet.data(), packet.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

base::Status initialize_library() { return init_library(); }

bool is_replay(const base::Error& error) { return error.code == base::ErrorCode::Peer && error.message == kReplayed; }

struct SrtpContext::Impl {
  srtp_t session = nullptr;
  SrtpProfile profile{};
  Direction direction{};
  std::uint64_t srtcp_window = kDefaultWindow;
  // For the SRTCP window narrower than libsrtp's, inbound contexts only.
  std::map<std::uint32_t, InboundRtcpStream> inbound_rtcp;  // by sender SSRC
  std::map<std::uint32_t, OutboundStream> outbound;  // by SSRC, outbound contexts only
  std::uint64_t uses = 0;

  // check_outbound() refuses a packet that would reuse an index with different bytes, or that lies
  // too far behind its stream for its index to be known; it returns the stream and index to record.
  base::Result<std::pair<OutboundStream*, std::uint64_t>> check_outbound(base::ByteView packet,
                                                                       const std::array<std::uint8_t, 32>& digest);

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
  // Outbound, the library's window decides how far back a packet may be protected again; the
  // context's own digests decide whether it may (see OutboundStream). Inbound, it is the replay window.
  policy.window_size = direction == Direction::Outbound ? kRepeatWindow : srtp_window;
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

base::Result<std::pair<OutboundStream*, std::uint64_t>> SrtpContext::Impl::check_outbound(
    base::ByteView packet, const std::array<std::uint8_t, 32>& digest) {
  const std::uint32_t ssrc = read_u32(packet.data() + 8);
  const auto seq = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  OutboundStream& stream = find_or_add(outbound, ssrc, uses);
  const std::uint64_t index = stream.index_of(seq);
  if (stream.highest && index <= *stream.highest) {
    if (*stream.highest - index >= kRepeatWindow) {
      return base::invalid_input("srtp: rtp packet " + std::to_string(seq) + " is too far behind its stream to protect");
    }
    const OutboundStream::Sent& slot = stream.ring[index % kRepeatWindow];
    if (slot.used && slot.index == index && slot.digest != digest) {
      return base::invalid_input("srtp: rtp packet " + std::to_string(seq) +
                                 " differs from the packet already protected under its index");
    }
  }
  return std::pair{&stream, index};
}

base::Result<base::Bytes> SrtpContext::protect_rtp(base::ByteView packet) {
  if (impl_->direction != Direction::Outbound) return base::state_error("srtp: protect on an inbound context");
  ORV_TRY(check_length("rtp packet", packet, kMinRtpLength));
  const auto digest = digest_of(packet);
  ORV_ASSIGN_OR_RETURN(auto target, impl_->check_outbound(packet, digest));
  ORV_ASSIGN_OR_RETURN(base::Bytes out, run("protect rtp", packet, [&](void* data, int* len) {
                         return srtp_protect(impl_->session, data, len);
                       }));
  auto& [stream, index] = target;
  stream->ring[index % kRepeatWindow] = OutboundStream::Sent{index, true, digest};
  if (!stream->highest || index > *stream->highest) stream->highest = index;
  return out;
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
  const std::uint32_t index = read_u32(packet.data() + packet.size() - trailer) & 0x7fffffffu;
  const std::uint32_t ssrc = read_u32(packet.data() + 4);  // the sender SSRC of the first packet
  ORV_ASSIGN_OR_RETURN(base::Bytes plain, run("unprotect rtcp", packet, [&](void* data, int* len) {
                         return srtp_unprotect_rtcp(impl_->session, data, len);
                       }));
  // The index is authenticated now. libsrtp refuses duplicates within 128 packets of their stream; a
  // narrower configured window also refuses packets that far behind the newest one of their stream.
  auto& highest = find_or_add(impl_->inbound_rtcp, ssrc, impl_->uses).highest;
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
