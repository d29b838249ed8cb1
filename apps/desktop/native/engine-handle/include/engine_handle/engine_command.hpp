// EngineCommand: the 19 requests that callers queue for the engine thread, and AgentInputAction, one
// synthetic input of an assistant or MCP tool. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/control_message.hpp"
#include "protocol/input_event.hpp"

namespace engine {

struct AgentInputAction {
  struct MouseMove {
    std::uint16_t x = 0;  // normalised to 0..65535 over the host's shared monitor
    std::uint16_t y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    protocol::MouseButton button = protocol::MouseButton::Left;
    protocol::ButtonState state = protocol::ButtonState::Down;
    bool operator==(const MouseButton&) const = default;
  };
  struct Wheel {
    std::int32_t delta_v = 0;
    std::int32_t delta_h = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct Key {
    std::uint16_t scan_code = 0;
    bool extended = false;
    protocol::ButtonState state = protocol::ButtonState::Down;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;  // UTF-8, any length: the engine cuts it into pieces the host accepts
    bool operator==(const Text&) const = default;
  };

  using Value = std::variant<MouseMove, MouseButton, Wheel, Key, Text>;
  Value value;

  AgentInputAction() : value(MouseMove{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  AgentInputAction(T&& action) : value(std::forward<T>(action)) {}  // NOLINT: implicit from any kind
  bool operator==(const AgentInputAction&) const = default;
};

// The kinds in command order (the value is the command's number).
enum class EngineCommandKind : std::uint8_t {
  HostStart = 0,
  HostStop = 1,
  ControllerStart = 2,
  ControllerStop = 3,
  Connect = 4,
  CancelConnect = 5,
  Disconnect = 6,
  ConsentAccept = 7,
  ConsentReject = 8,
  SetQuality = 9,
  SelectMonitor = 10,
  ViewerSetScale = 11,
  ViewerToggleFullscreen = 12,
  AgentInput = 13,
  ChatSend = 14,
  Pairing = 15,
  Shutdown = 16,
  PairingProof = 17,
  PairingVerdict = 18,
};

// to_string() is the command's name ("HostStart", ...).
const char* to_string(EngineCommandKind kind);

struct EngineCommand {
  struct HostStart { bool operator==(const HostStart&) const = default; };              // share this machine
  struct HostStop { bool operator==(const HostStop&) const = default; };                // stop sharing
  struct ControllerStart { bool operator==(const ControllerStart&) const = default; };  // enable controlling
  struct ControllerStop { bool operator==(const ControllerStop&) const = default; };    // no re-registration
  struct Connect {  // request a session with the host whose device id is `code`
    std::string code;
    // What the viewer window's title calls the host (the name it is saved under); empty: its code.
    std::string name = {};
    bool operator==(const Connect&) const = default;
  };
  struct CancelConnect { bool operator==(const CancelConnect&) const = default; };
  struct Disconnect { bool operator==(const Disconnect&) const = default; };
  struct ConsentAccept {
    // Accepted without the user, for a controller that announced it proves its pairing: no picture
    // leaves and nothing it sends is acted on until PairingVerdict says it proved it.
    bool unattended = false;
    bool operator==(const ConsentAccept&) const = default;
  };
  struct ConsentReject { bool operator==(const ConsentReject&) const = default; };
  struct SetQuality {
    protocol::QualityPreset preset = protocol::QualityPreset::Balanced;
    bool operator==(const SetQuality&) const = default;
  };
  struct SelectMonitor {
    std::string monitor_id;
    bool operator==(const SelectMonitor&) const = default;
  };
  struct ViewerSetScale {
    bool one_to_one = false;  // true "one_to_one", false "fit"
    bool operator==(const ViewerSetScale&) const = default;
  };
  struct ViewerToggleFullscreen { bool operator==(const ViewerToggleFullscreen&) const = default; };
  struct AgentInput {
    std::vector<AgentInputAction> actions;
    bool operator==(const AgentInput&) const = default;
  };
  struct ChatSend {
    std::string text;
    bool agent = false;
    bool operator==(const ChatSend&) const = default;
  };
  struct Pairing {  // pairing offer text for the peer
    std::string text;
    bool operator==(const Pairing&) const = default;
  };
  struct Shutdown { bool operator==(const Shutdown&) const = default; };  // sent by EngineHandle::shutdown
  struct PairingProof {  // controller: the answer to PairingChallenged, for that session only
    std::string session_id;
    std::vector<std::uint8_t> proof;  // empty: no confirmed pairing with the host
    bool operator==(const PairingProof&) const = default;
  };
  struct PairingVerdict {  // host: whether the proof of PairingProofReceived holds, for that session only
    std::string session_id;
    bool proven = false;
    bool operator==(const PairingVerdict&) const = default;
  };

  // Alternatives in command order; value.index() equals the EngineCommandKind.
  using Value = std::variant<HostStart, HostStop, ControllerStart, ControllerStop, Connect, CancelConnect, Disconnect,
                             ConsentAccept, ConsentReject, SetQuality, SelectMonitor, ViewerSetScale,
                             ViewerToggleFullscreen, AgentInput, ChatSend, Pairing, Shutdown, PairingProof,
                             PairingVerdict>;
  Value value;

  EngineCommand() : value(Shutdown{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  EngineCommand(T&& command) : value(std::forward<T>(command)) {}  // NOLINT: implicit from any kind

  EngineCommandKind kind() const { return static_cast<EngineCommandKind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  bool operator==(const EngineCommand&) const = default;
};

}  // namespace engine
