// EngineConfig: everything an engine is started with. Moved into the engine thread at start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "session_runtime/session_roles.hpp"
#include "session_runtime/signaling_client.hpp"
#include "protocol/control_message.hpp"

namespace engine {

// The media devices, input injection and transport construction an engine uses (engine_platform.hpp).
class EnginePlatform;

struct EngineConfig {
  // This machine's device id: the session node's, the metrics report's name and the status's.
  std::string device_id;
  // First part of the controller viewer window's title ("<viewer_title> — <host>", the host being the
  // name given with the connect, else its device id).
  std::string viewer_title = "Orvello";
  // Folder of the JSON-lines metrics report "m4-app-<device_id>.jsonl"; none writes no report.
  std::optional<std::filesystem::path> metrics_dir;
  // File the engine rewrites with its status snapshot every 200 ms; none writes nothing.
  std::optional<std::filesystem::path> status_file;
  // The signaling client the session node uses; owned by the engine from start on.
  std::unique_ptr<node::SignalingClient> signaling;
  // Start the media devices and the resource sampler; without them no pipeline can start.
  bool media_enabled = true;
  // The host injects received input into this desktop; false records it without injecting.
  bool inject_input = true;
  // One second after a session ends, each role that is still enabled registers again.
  bool auto_reregister = true;
  // Initial viewer scale: "one_to_one" (true) or "fit" (false).
  bool one_to_one = false;
  // Wrap every transport so that no remote candidate can ever connect (connect-failure runs).
  bool blackhole_candidates = false;
  // Initial quality.
  protocol::QualityPreset quality = protocol::QualityPreset::Balanced;
  // The process runs for an outside AI client (the desktop application's --mcp): the controller
  // marks its sessions as AI-driven.
  bool mcp_mode = false;
  // The controller announces that it proves its pairings (FeatureFlags::kPairingProof) and answers a
  // host's challenge through PairingChallenged; only a program that holds pairings sets it.
  bool pairing_proofs = false;
  // Timeouts of the session machines; the programs keep the defaults.
  node::SessionTimings session_timings;
  // The instant the engine clock (metrics times, session milliseconds) counts from; none: the
  // engine's start. Engines whose metrics are compared frame by frame are given one instant.
  std::optional<base::Instant> clock_start;
  // Media, input and transport construction; none uses this machine's X display ($DISPLAY), openh264,
  // XTest and the WebRTC transport.
  std::shared_ptr<EnginePlatform> platform;
};

}  // namespace engine
