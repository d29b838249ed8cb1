// EngineEvent: the 16 reports the engine thread sends to its single event reader. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine_handle/metrics_snapshot.hpp"
#include "engine_handle/monitor_entry.hpp"
#include "engine_handle/pairing_binding.hpp"

namespace engine {

// The kinds in event order (the value is the event's number).
enum class EngineEventKind : std::uint8_t {
  StateChanged = 0,
  ConsentPrompt = 1,
  SessionEstablished = 2,
  SessionEnded = 3,
  PeerOnline = 4,
  PeerOffline = 5,
  HostCaps = 6,
  PeerCaps = 7,
  Diagnostics = 8,
  Error = 9,
  Info = 10,
  Chat = 11,
  PairingOfferReceived = 12,
  PairingAckReceived = 13,
  PairingChallenged = 14,
  PairingProofReceived = 15,
};

// to_string() is the event's name ("StateChanged", ...).
const char* to_string(EngineEventKind kind);

struct EngineEvent {
  struct StateChanged {  // every state-name change of either machine
    std::string machine;  // "host" or "controller"
    std::string state;    // "Idle", "Registering", "Online", ...
    std::optional<std::string> session_id;  // the live session's id before the change
    bool operator==(const StateChanged&) const = default;
  };
  struct ConsentPrompt {  // host: a controller asks for a session
    std::string controller_device_id;
    std::string session_id;
    bool ai_session = false;
    bool proves_pairing = false;  // the controller answers a pairing challenge
    bool operator==(const ConsentPrompt&) const = default;
  };
  struct SessionEstablished {  // either role reached Connected
    std::string session_id;
    std::optional<std::string> peer;
    bool operator==(const SessionEstablished&) const = default;
  };
  struct SessionEnded {
    std::string cause;  // "User", "Peer", "Timeout", "Rejected(Declined)", "Canceled", "Collision", "TransportError"
    std::string code;
    std::string message;
    std::optional<std::string> hint;
    bool operator==(const SessionEnded&) const = default;
  };
  struct PeerOnline {
    std::string device_id;
    bool operator==(const PeerOnline&) const = default;
  };
  struct PeerOffline {
    std::string device_id;
    bool operator==(const PeerOffline&) const = default;
  };
  struct HostCaps {  // this machine's monitors, at HostStart
    std::vector<MonitorEntry> monitors;
    bool operator==(const HostCaps&) const = default;
  };
  struct PeerCaps {  // the peer's monitors, when its capabilities arrive
    std::vector<MonitorEntry> monitors;
    bool operator==(const PeerCaps&) const = default;
  };
  struct Diagnostics {  // once a second
    MetricsSnapshot snapshot;
    bool operator==(const Diagnostics&) const = default;
  };
  struct Error {  // a failure, with a lower snake-case code and one sentence
    std::string code;
    std::string message;
    std::optional<std::string> hint;
    bool operator==(const Error&) const = default;
  };
  struct Info {  // progress and notices
    std::string message;
    bool operator==(const Info&) const = default;
  };
  struct Chat {  // a chat line from the peer
    std::string peer;    // the peer's device id, empty when none is known
    std::string sender;  // "user" or "agent"
    std::string body;
    std::uint64_t id = 0;
    std::uint64_t ts_ms = 0;
    bool operator==(const Chat&) const = default;
  };
  struct PairingOfferReceived {
    std::string device_id;  // the peer, or empty
    std::string text;
    bool operator==(const PairingOfferReceived&) const = default;
  };
  struct PairingAckReceived {
    std::string device_id;  // the peer, or empty
    bool operator==(const PairingAckReceived&) const = default;
  };
  // Controller: the host asks for the proof of the pairing this machine holds with it; answered with
  // EngineCommand::PairingProof.
  struct PairingChallenged {
    PairingBinding binding;
    bool operator==(const PairingChallenged&) const = default;
  };
  // Host: what the controller let in on its pairing sent as proof, answered with
  // EngineCommand::PairingVerdict; an empty proof when it sent none, or none in time, and the session
  // has already ended.
  struct PairingProofReceived {
    PairingBinding binding;
    std::vector<std::uint8_t> proof;
    bool operator==(const PairingProofReceived&) const = default;
  };

  // Alternatives in event order; value.index() equals the EngineEventKind.
  using Value = std::variant<StateChanged, ConsentPrompt, SessionEstablished, SessionEnded, PeerOnline, PeerOffline,
                             HostCaps, PeerCaps, Diagnostics, Error, Info, Chat, PairingOfferReceived,
                             PairingAckReceived, PairingChallenged, PairingProofReceived>;
  Value value;

  EngineEvent() : value(Info{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  EngineEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit from any kind

  EngineEventKind kind() const { return static_cast<EngineEventKind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  bool operator==(const EngineEvent&) const = default;
};

}  // namespace engine
