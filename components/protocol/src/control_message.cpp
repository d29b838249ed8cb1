// Diagnostic prints of the control-message records.
#include "protocol/control_message.hpp"

#include <type_traits>

#include "debug_text.hpp"

namespace protocol {
namespace {

using debug::Record;
using std::to_string;

// Prints "[a, b]" through the fmt_debug overload of the element type. An empty list gives "[]".
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt_debug(items[i]);
  }
  return out + "]";
}

}  // namespace

// AllKeysUp is the one event answered without a sequence number of its own, so a result of 0 does
// not tell it apart from another event whose seq is 0.
std::uint64_t InputEvent::seq() const {
  return std::visit(
      [](const auto& e) -> std::uint64_t {
        // The branch must be chosen at compile time, because e.seq is not looked up for AllKeysUp.
        // The spelled-out return type gives std::visit the same type for each alternative.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, AllKeysUp>) {
          return 0;
        } else {
          return e.seq;
        }
      },
      value);
}

// std::to_string is visible beside the protocol's enumeration overloads, so the same call prints
// numbers as digits and enumerations as their table names.
std::string fmt_debug(const EncoderCapabilities& e) {
  return Record("EncoderCapabilities")
      .field("kind", to_string(e.kind))
      .field("codec", to_string(e.codec))
      .field("max_width_px", to_string(e.max_width_px))
      .field("max_height_px", to_string(e.max_height_px))
      .field("max_fps", to_string(e.max_fps))
      .finish();
}

std::string fmt_debug(const MonitorInfo& m) {
  // The identifier is text, so it is quoted and escaped; a comma or brace inside it then cannot be
  // mistaken for the record's own punctuation.
  return Record("MonitorInfo")
      .field("monitor_id", debug::quoted(m.monitor_id))
      .field("width_px", to_string(m.width_px))
      .field("height_px", to_string(m.height_px))
      .field("is_primary", m.is_primary ? "true" : "false")
      .finish();
}

std::string fmt_debug(const Capabilities& c) {
  // Nested records are rendered to text first and inserted whole, giving "encoders:
  // [EncoderCapabilities { .. }]". The feature set prints as the plain number of its bits, so bits
  // 0 and 2 together read as 5.
  return Record("Capabilities")
      .field("encoders", list_text(c.encoders))
      .field("monitors", list_text(c.monitors))
      .field("max_bitrate_kbps", to_string(c.max_bitrate_kbps))
      .field("features", to_string(c.features.bits))
      .finish();
}

// Prints the event under the name of the alternative it holds, not under InputEvent.
std::string fmt_debug(const InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          return Record("MouseMove").field("seq", to_string(e.seq)).field("x", to_string(e.x)).field("y", to_string(e.y)).finish();
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          return Record("MouseButton")
              .field("seq", to_string(e.seq))
              .field("button", to_string(e.button))
              .field("state", to_string(e.state))
              .finish();
        } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
          return Record("Wheel")
              .field("seq", to_string(e.seq))
              .field("delta_v", to_string(e.delta_v))
              .field("delta_h", to_string(e.delta_h))
              .finish();
        } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
          return Record("Key")
              .field("seq", to_string(e.seq))
              .field("scan_code", to_string(e.scan_code))
              .field("extended", e.extended ? "true" : "false")
              .field("state", to_string(e.state))
              .finish();
        } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
          // Typed text never reaches a log line.
          return Record("Text").field("seq", to_string(e.seq)).field("text", debug::byte_count(e.text.size())).finish();
        } else {
          // The last branch takes whatever the tests above did not name. A new alternative without
          // a reason member fails to compile here, which shows that it needs a branch.
          return Record("AllKeysUp").field("reason", to_string(e.reason)).finish();
        }
      },
      event.value);
}

std::string fmt_debug(const CursorMessage& message) {
  // The alternatives are tried in turn with get_if, which yields null when another one is held.
  if (const auto* p = message.get_if<CursorMessage::Position>()) {
    return Record("Position").field("seq", to_string(p->seq)).field("x", to_string(p->x)).field("y", to_string(p->y)).finish();
  }
  if (const auto* s = message.get_if<CursorMessage::Shape>()) {
    // The pixel data is shown by size alone, which keeps the print short whatever the shape's
    // dimensions are.
    return Record("Shape")
        .field("id", to_string(s->id))
        .field("width", to_string(s->width))
        .field("height", to_string(s->height))
        .field("hotspot_x", to_string(s->hotspot_x))
        .field("hotspot_y", to_string(s->hotspot_y))
        .field("format", to_string(s->format))
        .field("pixels", debug::byte_count(s->pixels.size()))
        .finish();
  }
  // Reached by anything that is neither Position nor Shape. A further alternative would also print
  // as "Hidden" until it gets its own test above.
  return "Hidden";
}

// The record's name comes from kind() and its fields from the alternative held. Kinds without a
// branch below, such as PairingAck, print as the bare name. A new kind that has fields still
// compiles without a branch, but its fields would be missing from the print.
std::string fmt_debug(const ControlMessage& message) {
  using M = ControlMessage;
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // Record copies the name into its own text, so the temporary string from to_string may die
        // at the end of this statement.
        Record r(to_string(message.kind()));
        // if constexpr drops the branches that do not match the type. With a plain if, each branch
        // would have to compile for every alternative, including those that lack the member it
        // names.
        if constexpr (std::is_same_v<T, M::Hello> || std::is_same_v<T, M::CapabilitiesUpdate>) {
          r.field("capabilities", fmt_debug(m.capabilities));
        } else if constexpr (std::is_same_v<T, M::Reserved2> || std::is_same_v<T, M::Reserved3>) {
          r.field("value", to_string(m.value));
        } else if constexpr (std::is_same_v<T, M::SetQuality>) {
          r.field("preset", to_string(m.preset));
        } else if constexpr (std::is_same_v<T, M::SelectMonitor>) {
          r.field("monitor_id", debug::quoted(m.monitor_id));
        } else if constexpr (std::is_same_v<T, M::Goodbye>) {
          r.field("reason", to_string(m.reason));
        } else if constexpr (std::is_same_v<T, M::Input>) {
          r.field("event", fmt_debug(m.event));
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          r.field("cursor", fmt_debug(m.cursor));
        } else if constexpr (std::is_same_v<T, M::Chat>) {
          // The chat body appears by its size only; the id, time stamp and sender are enough to
          // follow a message through a log.
          r.field("id", to_string(m.message.id))
              .field("ts_ms", to_string(m.message.ts_ms))
              .field("sender", to_string(m.message.sender))
              .field("body", debug::byte_count(m.message.body.size()));
        } else if constexpr (std::is_same_v<T, M::PairingOffer>) {
          // The secret is replaced entirely, so not even its length shows, unlike the nonce and
          // proof below, which print their sizes.
          r.field("secret", debug::redacted());
        } else if constexpr (std::is_same_v<T, M::PairingChallenge>) {
          r.field("nonce", debug::byte_count(m.nonce.size()));
        } else if constexpr (std::is_same_v<T, M::PairingProof>) {
          r.field("proof", debug::byte_count(m.proof.size()));
        }
        return r.finish();
      },
      message.value);
}

}  // namespace protocol
