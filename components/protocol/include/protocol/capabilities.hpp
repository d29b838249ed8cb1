// Capabilities: a machine's description of itself for a session (encoders, monitors, bitrate, feature bits).
//
// Travels as the "capabilities" member of the register and connect_request signaling bodies (JSON) and
// as the payload of the Hello and CapabilitiesUpdate control messages (compact binary form). Plain
// values: copyable, comparable and printable for diagnostics; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The kind of a video encoder. JSON spelling "Hardware" / "Software"; wire index 0 / 1.
enum class EncoderKind : std::uint8_t { Hardware = 0, Software = 1 };

// The codec an encoder produces. JSON spelling "H264"; wire index 0.
enum class VideoCodec : std::uint8_t { H264 = 0 };

// to_string() gives the JSON spelling; an out-of-range value prints as "unknown(<n>)".
std::string to_string(EncoderKind kind);
std::string to_string(VideoCodec codec);

struct EncoderCapabilities {
  EncoderKind kind = EncoderKind::Software;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t max_width_px = 0;
  std::uint32_t max_height_px = 0;
  std::uint32_t max_fps = 0;

  bool operator==(const EncoderCapabilities&) const = default;
};

struct MonitorInfo {
  // The monitor's device name as the platform's monitor enumeration reports it; SelectMonitor names it.
  std::string monitor_id;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  bool is_primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

// A set of feature bits, written in both forms as the bare number.
struct FeatureFlags {
  std::uint32_t bits = 0;

  // Bits the engine sends: hosts with a video device and controllers send kStandard (7); a controller
  // driven by an AI client adds kAiSession (16), 23 in total. A controller that answers
  // PairingChallenge with PairingProof adds kPairingProof (32): only such a controller is challenged,
  // so a peer that does not know these two messages never receives one.
  static constexpr std::uint32_t kStandard = 0x7;
  static constexpr std::uint32_t kAiSession = 0x10;
  static constexpr std::uint32_t kPairingProof = 0x20;

  bool has(std::uint32_t mask) const { return (bits & mask) == mask; }
  bool operator==(const FeatureFlags&) const = default;
};

struct Capabilities {
  std::vector<EncoderCapabilities> encoders;  // empty for a controller
  std::vector<MonitorInfo> monitors;          // empty for a controller
  std::uint32_t max_bitrate_kbps = 0;
  FeatureFlags features;

  bool operator==(const Capabilities&) const = default;
};

// Diagnostic prints, field by field ("Capabilities { encoders: [..], .. }").
std::string fmt_debug(const EncoderCapabilities& value);
std::string fmt_debug(const MonitorInfo& value);
std::string fmt_debug(const Capabilities& value);

}  // namespace protocol
