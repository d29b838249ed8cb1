/*
 * Holds stateless checks and mappings for the transport, two number generators and the two preset
 * configurations. The engine runs the URL and tuning checks before it builds anything, and the
 * event handler uses the state mapping. Only the generators keep state, each in a process-wide
 * atomic counter, so they can be called from several threads.
 */
#include "transport_rules.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <vector>

namespace transport {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The tokens are views into text, so they are valid only as long as its storage. Runs of white
// space yield no empty tokens.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long number cannot overflow: "256" reaches 25, then 256, and
    // is rejected. "+7" gives 7, and a lone "+" gives none.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

const char* to_string(TransportRole role) { return role == TransportRole::Host ? "host" : "controller"; }

base::Status check_ice_server_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Only the scheme is examined, not the rest of the URL; "STUN:host" passes as "stun".
  const std::string scheme = lower(colon == std::string_view::npos ? url : url.substr(0, colon));
  if (scheme == "stun" || scheme == "stuns") return {};
  if (scheme == "turn" || scheme == "turns") {
    return base::invalid_input("TURN server configured (" + std::string(url) +
                               "): relay is forbidden in MVP (invariant 4)");
  }
  return base::invalid_input("unsupported ICE server scheme " + scheme + " in " + std::string(url));
}

base::Status check_tuning(const CongestionTuning& t) {
  // Equal values pass, so min = initial = max is a valid fixed rate.
  if (t.min_bps > t.initial_bps || t.initial_bps > t.max_bps) {
    return base::invalid_input("congestion tuning must satisfy min<=initial<=max (got " + std::to_string(t.min_bps) +
                               ".." + std::to_string(t.initial_bps) + ".." + std::to_string(t.max_bps) + ")");
  }
  return {};
}

std::optional<std::uint8_t> find_frame_id_extension_id(std::string_view sdp) {
  std::size_t start = 0;
  // After the last line start becomes size + 1, which ends the loop even when the text has no
  // final newline.
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    start = end + 1;
    // Also removes the "\r" that CRLF line ends leave behind.
    line = trim(line);
    // The length test guards line[8]. Requiring ":" there skips other attributes with the same
    // beginning, such as "a=extmap-allow-mixed".
    if (line.size() <= 8 || line.substr(0, 8) != "a=extmap" || line[8] != ':') continue;
    const auto tokens = split_white(line.substr(9));
    if (tokens.size() < 2 || tokens[1] != "urn:ov:frame-id") continue;
    // For "a=extmap:3/recvonly urn:ov:frame-id" the first token is "3/recvonly" and the id "3".
    // Without a slash find() gives npos and the whole token is kept.
    const std::string_view id = tokens[0].substr(0, tokens[0].find('/'));
    return parse_u8(id);
  }
  return std::nullopt;
}

const char* candidate_type_name(std::uint8_t type) {
  switch (type) {
    case 1: return "host";
    case 2: return "srflx";
    case 3: return "prflx";
    case 4: return "relay";
    default: return "unknown";
  }
}

const char* to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

node::TransportState transport_state_of(PeerConnectionState state) {
  // Indexed by PeerConnectionState, holding the numeric values of node::TransportState: Connected
  // is 3 and maps to 2. Reordering either enum requires changing this table. Numbers past its end
  // map to 1, like Unspecified.
  static constexpr std::uint8_t kTable[] = {1, 0, 1, 2, 3, 4, 5};
  const auto index = static_cast<std::size_t>(state);
  return static_cast<node::TransportState>(index < std::size(kTable) ? kTable[index] : 1);
}

std::uint32_t video_ssrc(std::uint64_t unix_ns, std::uint64_t counter) {
  // The unsigned products wrap by design. The upper half is kept because the low bits of a product
  // depend only on the low bits of its factors.
  const std::uint64_t mixed = unix_ns * 0x9E3779B97F4A7C15ull + counter * 0xBF58476D1CE4E5B9ull;
  return static_cast<std::uint32_t>(mixed >> 32) | 1u;
}

std::uint32_t next_video_ssrc() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is replaced by 0 instead of being cast
  // to a huge number.
  return video_ssrc(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, counter.fetch_add(1));
}

std::uint64_t next_emulation_seed() {
  static std::atomic<std::uint64_t> counter{0x5EED0000};
  // The first seed is 0x5EED0001; the second is 0x5EED9E37, which is already odd.
  return counter.fetch_add(0x9E37) | 1u;
}

}  // namespace transport

namespace transport {

// Binds to all interfaces and uses public STUN servers; the tuning takes effect only on a host.
TransportConfig TransportConfig::defaults() {
  TransportConfig config;
  config.tuning = CongestionTuning{};
  config.ice_server_urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  config.bind_all_interfaces = true;
  return config;
}

TransportConfig TransportConfig::loopback() {
  TransportConfig config;
  config.tuning = CongestionTuning{};
  // Without an explicit bind_address, bind_address_of() turns this into 127.0.0.1.
  config.bind_all_interfaces = false;
  config.candidate_filter = CandidateFilter::LoopbackOnly;
  return config;
}

}  // namespace transport
