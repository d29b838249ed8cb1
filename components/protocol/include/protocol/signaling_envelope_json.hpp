// The JSON value API of SignalingEnvelope, for code that builds or reads surrounding JSON frames.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "protocol/signaling_envelope.hpp"

namespace protocol {

// serialize() turns an envelope into its JSON object: the header members, "type" and the body's own
// members at one level; session_id, sdp_mid and sdp_mline_index are null when absent. Keys are kept in
// ascending byte order (nlohmann::json objects are ordered maps). Cannot fail. A caller that writes the
// value as text itself uses jsonio::compact_text(), which writes invalid UTF-8 as replacement
// characters instead of throwing.
nlohmann::json serialize(const SignalingEnvelope& envelope);

// deserialize_signaling_envelope() reads an envelope from an already parsed JSON value. Keys are
// matched case-sensitively, undeclared members are ignored; the first broken rule fails the read with
// an invalid-input error ("missing field `type`", "invalid type: string \"1\", expected u16", ...).
// protocol_version is read but its value is not checked.
base::Result<SignalingEnvelope> deserialize_signaling_envelope(const nlohmann::json& value);

// read_signaling_json_element() reads one JSON value from `text` starting at `position` (leading white
// space skipped) and advances `position` past it. Invalid or incomplete JSON fails with an invalid-input
// error and leaves `position` unchanged. Repeated keys keep their last value.
base::Result<nlohmann::json> read_signaling_json_element(std::string_view text, std::size_t& position);

// The same for a text that holds exactly one JSON value (white space around it allowed).
base::Result<nlohmann::json> read_signaling_json_element(std::string_view text);

}  // namespace protocol
