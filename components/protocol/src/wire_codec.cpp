// Layout of every control-message record in the compact binary form, and the payload codec around it.
#include "protocol/wire_codec.hpp"

#include <algorithm>
#include <type_traits>

#include "compact_form.hpp"

namespace protocol {
namespace {

using compact::CompactReader;

// How many values each enum of the compact form has; the writer refuses, and the reader takes as
// corrupt, any index at or above it.
template <class E>
constexpr std::uint32_t enum_count();
// Each count must be one more than the highest valid index of its enum. Writer and reader share
// it, so a new enumerator is refused both ways until its count is raised. The general template has
// no body, so using an enum without a specialization here breaks the build.
template <> constexpr std::uint32_t enum_count<EncoderKind>() { return 2; }
template <> constexpr std::uint32_t enum_count<VideoCodec>() { return 1; }
template <> constexpr std::uint32_t enum_count<MouseButton>() { return 5; }
template <> constexpr std::uint32_t enum_count<ButtonState>() { return 2; }
template <> constexpr std::uint32_t enum_count<AllKeysUpReason>() { return 3; }
template <> constexpr std::uint32_t enum_count<CursorShapeFormat>() { return 3; }
template <> constexpr std::uint32_t enum_count<QualityPreset>() { return 4; }
template <> constexpr std::uint32_t enum_count<ControlDisconnectReason>() { return 3; }
template <> constexpr std::uint32_t enum_count<ChatSender>() { return 2; }

// put_enum() writes the value's index; a value outside the enum (only reachable through a cast)
// marks the message as not encodable.
template <class S, class E>
void put_enum(S& s, E value) {
  const auto index = static_cast<std::size_t>(value);
  // Only notes the problem and goes on, so the sizing pass runs to its end; encode_wire() then
  // refuses the message before any byte is produced.
  if (index >= enum_count<E>()) s.note_bad_enum(index);
  compact::put_index(s, index);
}

// ---- Writers: one template per record, run once with a SizeSink and once with a ByteSink. ----

template <class S>
void put(S& s, const EncoderCapabilities& e) {
  // The output carries no field names or tags. The matching read() has to take the values in
  // exactly this order, and adding, dropping or swapping one changes the wire format. The same
  // holds for the other put() and read() pairs.
  put_enum(s, e.kind);
  put_enum(s, e.codec);
  compact::put_varint(s, e.max_width_px);
  compact::put_varint(s, e.max_height_px);
  compact::put_varint(s, e.max_fps);
}

// Even with an empty id and zero sizes this writes four values, which is where kMinMonitorBytes
// comes from.
template <class S>
void put(S& s, const MonitorInfo& m) {
  compact::put_string(s, m.monitor_id);
  compact::put_varint(s, m.width_px);
  compact::put_varint(s, m.height_px);
  compact::put_bool(s, m.is_primary);
}

template <class S>
void put(S& s, const Capabilities& c) {
  // The count goes ahead of the elements, since no end mark follows them; read_list() loops by it.
  compact::put_varint(s, c.encoders.size());
  for (const auto& e : c.encoders) put(s, e);
  compact::put_varint(s, c.monitors.size());
  for (const auto& m : c.monitors) put(s, m);
  compact::put_varint(s, c.max_bitrate_kbps);
  compact::put_varint(s, c.features.bits);
}

template <class S>
void put(S& s, const InputEvent& event) {
  // The position in the variant is the tag on the wire. Reordering the alternatives would change
  // the meaning of the bytes, and the cases in the matching read() follow the same numbers.
  compact::put_index(s, event.value.index());
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
          compact::put_varint(s, e.seq);
          compact::put_varint(s, e.x);
          compact::put_varint(s, e.y);
        } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
          compact::put_varint(s, e.seq);
          put_enum(s, e.button);
          put_enum(s, e.state);
        } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
          compact::put_varint(s, e.seq);
          // The wheel deltas are signed and so go through put_i32 rather than the put_varint used
          // for the other numbers.
          compact::put_i32(s, e.delta_v);
          compact::put_i32(s, e.delta_h);
        } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
          compact::put_varint(s, e.seq);
          compact::put_varint(s, e.scan_code);
          compact::put_bool(s, e.extended);
          put_enum(s, e.state);
        } else if constexpr (std::is_same_v<T, InputEvent::Text>) {
          compact::put_varint(s, e.seq);
          compact::put_string(s, e.text);
        } else {
          // Takes the one alternative left, AllKeysUp. A new alternative without a `reason` member
          // fails to compile here instead of being written wrongly.
          put_enum(s, e.reason);
        }
      },
      event.value);
}

template <class S>
void put(S& s, const CursorMessage& message) {
  compact::put_index(s, message.value.index());
  // Hidden matches neither branch, so its index is its whole encoding.
  if (const auto* p = message.get_if<CursorMessage::Position>()) {
    compact::put_varint(s, p->seq);
    compact::put_varint(s, p->x);
    compact::put_varint(s, p->y);
  } else if (const auto* shape = message.get_if<CursorMessage::Shape>()) {
    compact::put_varint(s, shape->id);
    compact::put_varint(s, shape->width);
    compact::put_varint(s, shape->height);
    compact::put_varint(s, shape->hotspot_x);
    compact::put_varint(s, shape->hotspot_y);
    put_enum(s, shape->format);
    compact::put_byte_list(s, shape->pixels);
  }
}

// Writes the index of the message kind and then its body, with nothing in between.
template <class S>
void put(S& s, const ControlMessage& message) {
  compact::put_index(s, message.value.index());
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        using M = ControlMessage;
        if constexpr (std::is_same_v<T, M::Hello> || std::is_same_v<T, M::CapabilitiesUpdate>) {
          put(s, m.capabilities);
        } else if constexpr (std::is_same_v<T, M::Reserved2> || std::is_same_v<T, M::Reserved3>) {
          compact::put_varint(s, m.value);
        } else if constexpr (std::is_same_v<T, M::SetQuality>) {
          put_enum(s, m.preset);
        } else if constexpr (std::is_same_v<T, M::SelectMonitor>) {
          compact::put_string(s, m.monitor_id);
        } else if constexpr (std::is_same_v<T, M::Goodbye>) {
          put_enum(s, m.reason);
        } else if constexpr (std::is_same_v<T, M::Input>) {
          // The nested put() starts with an index of its own, so an input message begins with two:
          // first the message kind, then the event kind. Cursor messages are built the same way.
          put(s, m.event);
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          put(s, m.cursor);
        } else if constexpr (std::is_same_v<T, M::Chat>) {
          compact::put_varint(s, m.message.id);
          compact::put_varint(s, m.message.ts_ms);
          put_enum(s, m.message.sender);
          compact::put_string(s, m.message.body);
        } else if constexpr (std::is_same_v<T, M::PairingOffer>) {
          compact::put_string(s, m.secret);
        } else if constexpr (std::is_same_v<T, M::PairingChallenge>) {
          compact::put_byte_list(s, m.nonce);
        } else if constexpr (std::is_same_v<T, M::PairingProof>) {
          compact::put_byte_list(s, m.proof);
        }
        // KeyframeRequest and PairingAck carry nothing.
      },
      message.value);
}

// ---- Readers: each returns false once the reader has recorded its first failure. ----

template <class E>
bool read_enum(CompactReader& r, E& out) {
  // `out` is assigned only after the index has passed the bound, so no value outside the enum is
  // stored; on failure it keeps what it had.
  std::uint32_t index = 0;
  if (!r.read_index(enum_count<E>(), index)) return false;
  out = static_cast<E>(index);
  return true;
}

// The && chain stops at the first failure, so no later field is read from a wrong offset. Fields
// before the failing one are already overwritten by then, so the record is of use only when the
// result is true.
bool read(CompactReader& r, EncoderCapabilities& e) {
  return read_enum(r, e.kind) && read_enum(r, e.codec) && r.read_u32(e.max_width_px) &&
         r.read_u32(e.max_height_px) && r.read_u32(e.max_fps);
}

bool read(CompactReader& r, MonitorInfo& m) {
  return r.read_string(m.monitor_id) && r.read_u32(m.width_px) && r.read_u32(m.height_px) &&
         r.read_bool(m.is_primary);
}

// Smallest encoded sizes of list elements, which bound what a forged count may reserve.
constexpr std::size_t kMinEncoderBytes = 5;
// One length byte for an empty monitor_id, at least one byte for each of the two sizes, and one
// for the bool.
constexpr std::size_t kMinMonitorBytes = 4;

// Reads a count and then that many elements. The count comes from the peer, so it only steers the
// loop and is never used as an allocation size on its own.
template <class T>
bool read_list(CompactReader& r, std::size_t min_element_bytes, std::vector<T>& out) {
  std::uint64_t count = 0;
  if (!r.read_count(count)) return false;
  out.clear();
  // At most what the rest of the payload could hold, and never more than 1 MiB worth of elements.
  out.reserve(std::min(r.reserve_hint(count, min_element_bytes), MAX_WIRE_MESSAGE_BYTES / sizeof(T)));
  // A count larger than the payload can back ends at the first element that cannot be read, so the
  // work done is bounded by the bytes present and not by the claimed number.
  for (std::uint64_t i = 0; i < count; ++i) {
    T element;
    if (!read(r, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Same order as put(): encoders, monitors, bitrate, feature bits. Each list gets the smallest size
// of its own element type.
bool read(CompactReader& r, Capabilities& c) {
  return read_list(r, kMinEncoderBytes, c.encoders) && read_list(r, kMinMonitorBytes, c.monitors) &&
         r.read_u32(c.max_bitrate_kbps) && r.read_u32(c.features.bits);
}

bool read(CompactReader& r, InputEvent& event) {
  std::uint32_t index = 0;
  // The 6 is the number of InputEvent alternatives and has to grow with the variant. Indexes 0 to
  // 4 have cases, so the default branch can only mean 5.
  if (!r.read_index(6, index)) return false;
  switch (index) {
    case 0: {
      InputEvent::MouseMove e;
      if (!(r.read_u64(e.seq) && r.read_u16(e.x) && r.read_u16(e.y))) return false;
      // The event is stored only once all its fields have been read, so a failure leaves the
      // caller's `event` as it was.
      event = e;
      return true;
    }
    case 1: {
      InputEvent::MouseButton e;
      if (!(r.read_u64(e.seq) && read_enum(r, e.button) && read_enum(r, e.state))) return false;
      event = e;
      return true;
    }
    case 2: {
      InputEvent::Wheel e;
      if (!(r.read_u64(e.seq) && r.read_i32(e.delta_v) && r.read_i32(e.delta_h))) return false;
      event = e;
      return true;
    }
    case 3: {
      InputEvent::Key e;
      if (!(r.read_u64(e.seq) && r.read_u16(e.scan_code) && r.read_bool(e.extended) && read_enum(r, e.state))) {
        return false;
      }
      event = e;
      return true;
    }
    case 4: {
      InputEvent::Text e;
      if (!(r.read_u64(e.seq) && r.read_string(e.text))) return false;
      // Text owns a string, so it is moved in; the events that hold only numbers are simply
      // copied.
      event = std::move(e);
      return true;
    }
    default: {
      InputEvent::AllKeysUp e;
      if (!read_enum(r, e.reason)) return false;
      event = e;
      return true;
    }
  }
}

bool read(CompactReader& r, CursorMessage& message) {
  std::uint32_t index = 0;
  // Three alternatives: 0 is Position, 1 is Shape, and 2 falls to the last branch, which has
  // nothing more to read.
  if (!r.read_index(3, index)) return false;
  if (index == 0) {
    CursorMessage::Position p;
    if (!(r.read_u64(p.seq) && r.read_u16(p.x) && r.read_u16(p.y))) return false;
    message = p;
  } else if (index == 1) {
    CursorMessage::Shape s;
    if (!(r.read_u32(s.id) && r.read_u16(s.width) && r.read_u16(s.height) && r.read_u16(s.hotspot_x) &&
          r.read_u16(s.hotspot_y) && read_enum(r, s.format) && r.read_byte_list(s.pixels))) {
      return false;
    }
    message = std::move(s);
  } else {
    message = CursorMessage::Hidden{};
  }
  return true;
}

// A message of type Body read by `read_fields(r, body)`, stored in `message` when it is whole.
template <class Body, class ReadFields>
bool read_body(CompactReader& r, ControlMessage& message, ReadFields read_fields) {
  // The body is built in a local and moved into `message` at the end, so a read that fails halfway
  // leaves `message` untouched.
  Body body;
  if (!read_fields(r, body)) return false;
  message = std::move(body);
  return true;
}

bool read(CompactReader& r, ControlMessage& message) {
  using M = ControlMessage;
  std::uint32_t index = 0;
  // The bound makes the cast below yield a real kind. The index was written from the variant's
  // position, so the enumerators must stand in the order of the variant's alternatives.
  if (!r.read_index(kControlMessageKindCount, index)) return false;
  // Generic lambdas, each shared by two message types that have the same member.
  const auto capabilities = [](CompactReader& in, auto& m) { return read(in, m.capabilities); };
  const auto value = [](CompactReader& in, auto& m) { return in.read_u64(m.value); };
  switch (static_cast<ControlMessageKind>(index)) {
    case ControlMessageKind::Hello: return read_body<M::Hello>(r, message, capabilities);
    case ControlMessageKind::CapabilitiesUpdate: return read_body<M::CapabilitiesUpdate>(r, message, capabilities);
    case ControlMessageKind::Reserved2: return read_body<M::Reserved2>(r, message, value);
    case ControlMessageKind::Reserved3: return read_body<M::Reserved3>(r, message, value);
    case ControlMessageKind::KeyframeRequest:
      // There is no body to read. Any bytes that follow are caught by decode_wire(), which
      // compares the consumed length.
      message = M::KeyframeRequest{};
      return true;
    case ControlMessageKind::SetQuality:
      return read_body<M::SetQuality>(r, message, [](CompactReader& in, M::SetQuality& m) {
        return read_enum(in, m.preset);
      });
    case ControlMessageKind::SelectMonitor:
      return read_body<M::SelectMonitor>(r, message, [](CompactReader& in, M::SelectMonitor& m) {
        return in.read_string(m.monitor_id);
      });
    case ControlMessageKind::Goodbye:
      return read_body<M::Goodbye>(r, message, [](CompactReader& in, M::Goodbye& m) {
        return read_enum(in, m.reason);
      });
    case ControlMessageKind::Input:
      return read_body<M::Input>(r, message, [](CompactReader& in, M::Input& m) { return read(in, m.event); });
    case ControlMessageKind::Cursor:
      return read_body<M::Cursor>(r, message, [](CompactReader& in, M::Cursor& m) { return read(in, m.cursor); });
    case ControlMessageKind::Chat:
      return read_body<M::Chat>(r, message, [](CompactReader& in, M::Chat& m) {
        return in.read_u64(m.message.id) && in.read_u64(m.message.ts_ms) && read_enum(in, m.message.sender) &&
               in.read_string(m.message.body);
      });
    case ControlMessageKind::PairingOffer:
      return read_body<M::PairingOffer>(r, message, [](CompactReader& in, M::PairingOffer& m) {
        return in.read_string(m.secret);
      });
    case ControlMessageKind::PairingAck:
      message = M::PairingAck{};
      return true;
    case ControlMessageKind::PairingChallenge:
      return read_body<M::PairingChallenge>(r, message, [](CompactReader& in, M::PairingChallenge& m) {
        return in.read_byte_list(m.nonce);
      });
    case ControlMessageKind::PairingProof:
      return read_body<M::PairingProof>(r, message, [](CompactReader& in, M::PairingProof& m) {
        return in.read_byte_list(m.proof);
      });
  }
  // Returning false here would leave the reader without a recorded error, which decode_wire()
  // relies on, so a new kind needs its case above.
  return false;  // unreachable: read_index() bounds the index
}

}  // namespace

std::string WireError::message() const {
  switch (kind) {
    case WireErrorKind::Empty:
      return "empty input: no version byte";
    case WireErrorKind::UnsupportedVersion:
      return "unsupported wire version " + std::to_string(got) + " (this build speaks " + std::to_string(speaks) + ")";
    case WireErrorKind::Truncated:
      return "input truncated mid-message";
    case WireErrorKind::TooLarge:
      return "message exceeds " + std::to_string(MAX_WIRE_MESSAGE_BYTES) + " byte limit";
    case WireErrorKind::Corrupt:
      return "corrupt message: " + text;
  }
  // Reached only by a kind that has no case above.
  return "unknown wire error";
}

// The wire error kinds all become the same invalid-input error, and from then on only the message
// text tells them apart.
base::Error WireError::to_error() const { return base::invalid_input(message()); }

// Callable only on an rvalue, because it moves the message out of the result. Alternative 0 of the
// state is the message and 1 is the error.
base::Result<ControlMessage> WireDecodeResult::to_result() && {
  if (ok()) return std::get<0>(std::move(state_));
  return std::get<1>(state_).to_error();
}

// Counts the message without the version byte, so the payload from encode_wire() is one byte
// longer. It also gives a size for messages that encode_wire() refuses.
std::size_t encode_wire_size(const ControlMessage& message) {
  compact::SizeSink sizer;
  put(sizer, message);
  return static_cast<std::size_t>(sizer.size);
}

// Runs put() twice: the first pass only counts and collects problems, the second writes. A refused
// message therefore costs no buffer, and size is reported ahead of bad text, and bad text ahead of
// a bad enum value.
base::Result<base::Bytes> encode_wire(const ControlMessage& message) {
  compact::SizeSink sizer;
  put(sizer, message);
  // The limit applies to the body without the version byte. A body of exactly
  // MAX_WIRE_MESSAGE_BYTES passes and gives a payload one byte longer; decode_wire() hands its
  // reader the same limit for the same part.
  if (sizer.size > MAX_WIRE_MESSAGE_BYTES) return WireError::too_large().to_error();
  // A peer refuses such a payload as corrupt; refusing it here tells the sender instead.
  if (sizer.bad_text) return base::invalid_input("message not encodable: string is not valid utf8: " + *sizer.bad_text);
  if (sizer.bad_enum) {
    return base::invalid_input("message not encodable: enum value " + std::to_string(*sizer.bad_enum) + " out of range");
  }
  auto body = static_cast<std::size_t>(sizer.size);
  base::Bytes out;
  // The extra 1 is the version byte. A body of 10 bytes reserves 64 and one of 100 reserves 101,
  // so the second pass fits without growing the buffer.
  out.reserve(std::max<std::size_t>(64, body + 1));
  out.push_back(WIRE_VERSION);
  compact::ByteSink sink{out};
  put(sink, message);
  return out;
}

// Checks for an empty payload before touching payload[0], and for the version before anything
// else, because the layout of the remaining bytes is only known for WIRE_VERSION.
WireDecodeResult decode_wire(base::ByteView payload) {
  if (payload.empty()) return WireError::empty();
  if (payload[0] != WIRE_VERSION) return WireError::unsupported_version(payload[0]);
  base::ByteView body = payload.subspan(1);
  CompactReader reader(body, MAX_WIRE_MESSAGE_BYTES);
  ControlMessage message;
  // Dereferencing the error depends on each read() returning false only after the reader has
  // recorded a failure. A new reader function has to keep to that.
  if (!read(reader, message)) return *reader.error();
  // A message must fill its payload exactly. If a kind without a body is followed by one more
  // byte, the body holds 2 bytes but only 1 is consumed, and the payload is refused.
  if (reader.consumed() != body.size()) return WireError::corrupt("trailing bytes after message");
  return message;
}

}  // namespace protocol
