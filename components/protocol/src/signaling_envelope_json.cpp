// The signaling envelope's JSON form: one flat object holding the header, "type" and the body members.
#include "protocol/signaling_envelope_json.hpp"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "protocol/capabilities_json.hpp"
#include "enum_names.hpp"
#include "json_reader.hpp"
#include "jsonio/value.hpp"

namespace protocol {
namespace {

using json_read::Field;
using json_read::json;
using B = SignalingBody;

// An absent value becomes an explicit null, so the key is present in the output either way.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Writes into the same object that already holds the header and "type". A body member named like
// one of those keys would silently overwrite it.
void put_body(json& out, const SignalingBody& body) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, B::Register> || std::is_same_v<T, B::ConnectRequest>) {
          out["capabilities"] = capabilities_to_json(b.capabilities);
        } else if constexpr (std::is_same_v<T, B::Accept>) {
          out["session_secret"] = b.session_secret;
        } else if constexpr (std::is_same_v<T, B::Reject> || std::is_same_v<T, B::Cancel> ||
                             std::is_same_v<T, B::Disconnect>) {
          out["reason"] = to_string(b.reason);
        } else if constexpr (std::is_same_v<T, B::Offer> || std::is_same_v<T, B::Answer>) {
          out["sdp"] = b.sdp;
        } else if constexpr (std::is_same_v<T, B::IceCandidate>) {
          out["candidate"] = b.candidate;
          out["sdp_mid"] = optional_text(b.sdp_mid);
          out["sdp_mline_index"] = b.sdp_mline_index ? json(*b.sdp_mline_index) : json(nullptr);
        } else if constexpr (std::is_same_v<T, B::Error>) {
          out["code"] = b.code;
          out["detail"] = b.detail;
        }
        // Heartbeat and IceComplete add nothing after "type".
      },
      body.value);
}

using json_read::string_field;

// The returned Field keeps references to `out` and `names`, so it must be used while both are
// alive. The position in `names` becomes the enum value, so the array has to follow the order of
// the enumerators.
template <class E, std::size_t N>
Field reason_field(E& out, const std::array<std::string_view, N>& names) {
  return {"reason", true, [&out, &names](const json& v) -> base::Status {
            ORV_ASSIGN_OR_RETURN(auto index, json_read::read_unit_variant(v, names));
            out = static_cast<E>(index);
            return {};
          }};
}

// Like reason_field(), the Field writes through a reference, so the body it was made for must
// outlive it.
Field capabilities_field(Capabilities& out) {
  return {"capabilities", true, [&out](const json& v) -> base::Status {
            ORV_ASSIGN_OR_RETURN(out, capabilities_from_json(v));
            return {};
          }};
}

// Accepts the kind either as its name or as its numeric index. Index 11 is the last one taken, 12
// is an invalid value, and -1 or 1.0 falls through to the invalid type error.
base::Result<SignalingBodyKind> read_type(const json& value) {
  if (value.is_string()) {
    const auto name = value.get<std::string>();
    for (std::size_t i = 0; i < names::kBodyKind.size(); ++i) {
      if (names::kBodyKind[i] == name) return static_cast<SignalingBodyKind>(i);
    }
    return jsonio::unknown_variant(name, names::kBodyKind);
  }
  // Values built in code hold non-negative integers as signed numbers; parsed text holds them unsigned.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto index = value.get<std::uint64_t>();
    // The 12 in the message is plain text, so it has to be changed together with
    // kSignalingBodyKindCount.
    if (index >= kSignalingBodyKindCount) return json_read::invalid_value(value, "variant index 0 <= i < 12");
    return static_cast<SignalingBodyKind>(index);
  }
  return json_read::invalid_type(value, "variant identifier");
}

// Reads the body's members from the envelope object; header members and "type" are not body fields.
base::Result<SignalingBody> read_body(SignalingBodyKind kind, const json& object) {
  using json_read::read_fields_as;
  using json_read::optional_string_field;
  using json_read::optional_u16_field;
  using json_read::u16_field;
  // Generic over the body type, because Register and ConnectRequest share the `capabilities`
  // member just as Offer and Answer share `sdp`.
  const auto capabilities = [](auto& b) { return std::array{capabilities_field(b.capabilities)}; };
  const auto sdp = [](auto& b) { return std::array{string_field("sdp", b.sdp)}; };
  switch (kind) {
    case SignalingBodyKind::Register: return read_fields_as<B::Register, SignalingBody>(object, capabilities);
    // A body without members is built without looking at the object, so further keys next to
    // "type" cause no error here.
    case SignalingBodyKind::Heartbeat: return SignalingBody(B::Heartbeat{});
    case SignalingBodyKind::ConnectRequest:
      return read_fields_as<B::ConnectRequest, SignalingBody>(object, capabilities);
    case SignalingBodyKind::Accept:
      return read_fields_as<B::Accept, SignalingBody>(
          object, [](B::Accept& b) { return std::array{string_field("session_secret", b.session_secret)}; });
    case SignalingBodyKind::Reject:
      return read_fields_as<B::Reject, SignalingBody>(
          object, [](B::Reject& b) { return std::array{reason_field(b.reason, names::kRejectReason)}; });
    case SignalingBodyKind::Offer: return read_fields_as<B::Offer, SignalingBody>(object, sdp);
    case SignalingBodyKind::Answer: return read_fields_as<B::Answer, SignalingBody>(object, sdp);
    case SignalingBodyKind::IceCandidate:
      return read_fields_as<B::IceCandidate, SignalingBody>(object, [](B::IceCandidate& b) {
        return std::array{string_field("candidate", b.candidate), optional_string_field("sdp_mid", b.sdp_mid),
                          optional_u16_field("sdp_mline_index", b.sdp_mline_index)};
      });
    case SignalingBodyKind::IceComplete: return SignalingBody(B::IceComplete{});
    case SignalingBodyKind::Cancel:
      return read_fields_as<B::Cancel, SignalingBody>(
          object, [](B::Cancel& b) { return std::array{reason_field(b.reason, names::kCancelReason)}; });
    case SignalingBodyKind::Disconnect:
      return read_fields_as<B::Disconnect, SignalingBody>(
          object, [](B::Disconnect& b) { return std::array{reason_field(b.reason, names::kDisconnectReason)}; });
    case SignalingBodyKind::Error:
      return read_fields_as<B::Error, SignalingBody>(object, [](B::Error& b) {
        return std::array{u16_field("code", b.code), string_field("detail", b.detail)};
      });
  }
  // read_type() yields only indexes below the kind count, so this is reached only if a kind is
  // added without a case above.
  return base::internal_error("unreachable signaling body kind");
}

// The end of a number or literal: the first white space or structural character after `start`.
std::size_t bare_value_end(std::string_view text, std::size_t start) {
  // Returns `start` itself when the text ends there or a delimiter stands there.
  // read_signaling_json_element() takes that empty range as "no value".
  std::size_t i = start;
  while (i < text.size() && std::string_view(" \t\r\n,]}:").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

// The end of the one JSON value that starts at `start` (after white space), found by tracking strings
// and bracket depth; the value itself is validated by the parser afterwards.
std::optional<std::size_t> value_end(std::string_view text, std::size_t start) {
  // For {"a":"}"} followed by more text, the brace at index 6 lies inside a string and is passed
  // over, and the one at index 8 brings the depth to 0, so the result is 9. The two bracket kinds
  // are not told apart: "[}" counts as closed here and is left to the parser.
  std::size_t i = start;
  if (i >= text.size()) return std::nullopt;
  char first = text[i];
  if (first != '{' && first != '[' && first != '"') return bare_value_end(text, start);
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not close the string. A backslash at the
        // very end moves i past the text, which ends the loop with nullopt.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the value; deeper down it is only a key or an element.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Keeps the unsigned depth from wrapping below zero.
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// Exactly the four characters JSON allows between tokens. std::isspace would also take vertical
// tab and form feed and depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The order of the assignments does not set the order in the text, because nlohmann::json keeps
// object keys sorted.
nlohmann::json serialize(const SignalingEnvelope& envelope) {
  json out = json::object();
  out["protocol_version"] = envelope.protocol_version;
  out["message_id"] = envelope.message_id;
  out["session_id"] = optional_text(envelope.session_id);
  out["from_device_id"] = envelope.from_device_id;
  out["to_device_id"] = envelope.to_device_id;
  out["timestamp_ms"] = envelope.timestamp_ms;
  out["type"] = to_string(envelope.body.kind());
  put_body(out, envelope.body);
  return out;
}

// Checks run in a fixed order: object, header, "type", body. A message with both a bad header and
// an unknown type therefore reports the header.
base::Result<SignalingEnvelope> deserialize_signaling_envelope(const nlohmann::json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct SignalingEnvelope");
  SignalingEnvelope e;
  // The fields write straight into `e`, so `e` has to exist before them and stay in place until
  // read_fields() is done.
  const Field header[] = {
      json_read::u16_field("protocol_version", e.protocol_version),
      string_field("message_id", e.message_id),
      json_read::optional_string_field("session_id", e.session_id),
      string_field("from_device_id", e.from_device_id),
      string_field("to_device_id", e.to_device_id),
      json_read::u64_field("timestamp_ms", e.timestamp_ms),
  };
  ORV_TRY(json_read::read_fields(value, header));
  auto type = value.find("type");
  if (type == value.end()) return jsonio::missing_field("type");
  ORV_ASSIGN_OR_RETURN(auto kind, read_type(*type));
  // The body is read from the same flat object as the header, and the kind decides which of its
  // keys are looked up.
  ORV_ASSIGN_OR_RETURN(e.body, read_body(kind, value));
  return e;
}

// Reads one value out of a longer text and leaves `position` just behind it; on failure `position`
// is unchanged. With " 12,3" and position 0, start becomes 1, the value is 12 and position becomes
// 3. The caller must step over the comma itself, as a call that starts on it fails.
base::Result<nlohmann::json> read_signaling_json_element(std::string_view text, std::size_t& position) {
  std::size_t start = position;
  while (start < text.size() && is_json_space(text[start])) ++start;
  auto end = value_end(text, start);
  // Covers an unclosed string or bracket as well as an empty range. The reported offset lies after
  // the skipped white space.
  if (!end || *end == start) return base::invalid_input("invalid JSON: no complete value at offset " + std::to_string(start));
  ORV_ASSIGN_OR_RETURN(auto value, json_read::parse_text(text.substr(start, *end - start)));
  position = *end;
  return value;
}

base::Result<nlohmann::json> read_signaling_json_element(std::string_view text) {
  return json_read::parse_text(text);
}

// Syntax comes first and the envelope's rules second, so text that does not parse is never checked
// for fields.
base::Result<SignalingEnvelope> SignalingEnvelope::from_json_text(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(auto value, json_read::parse_text(text));
  return deserialize_signaling_envelope(value);
}

// The qualifier is needed: inside the class, a plain serialize would find the member of that name,
// which hides the free function.
std::string SignalingEnvelope::to_json_text() const { return json_read::compact_text(protocol::serialize(*this)); }

nlohmann::json SignalingEnvelope::serialize() const { return protocol::serialize(*this); }

base::Result<SignalingEnvelope> SignalingEnvelope::deserialize(const nlohmann::json& value) {
  return deserialize_signaling_envelope(value);
}

}  // namespace protocol
