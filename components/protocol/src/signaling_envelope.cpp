// Diagnostic print of signaling envelopes, with secrets and SDP credentials redacted.
#include "protocol/signaling_envelope.hpp"

#include <array>
#include <type_traits>

#include "base/redact.hpp"
#include "debug_text.hpp"
#include "enum_names.hpp"

namespace protocol {
namespace {

using debug::Record;

// SDP attributes whose values are credentials: the ICE password and user fragment, and the DTLS
// certificate fingerprint.
constexpr std::array<std::string_view, 3> kSecretAttributes = {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:"};
// Candidate extension attributes that repeat the ICE credentials.
constexpr std::array<std::string_view, 2> kSecretCandidateWords = {" ufrag ", " pwd "};

// Takes one line without its '\n'. A secret attribute counts only at the very start of the line
// and loses its whole value; the candidate words are masked wherever they occur, and the rest of
// the line is kept.
std::string redact_line(std::string_view line) {
  for (auto attribute : kSecretAttributes) {
    if (line.substr(0, attribute.size()) == attribute) {
      // Keeps the '\r' of a CRLF line end, so the masked text has the same line structure as the
      // input.
      bool cr = !line.empty() && line.back() == '\r';
      return std::string(attribute) + std::string(base::kRedacted) + (cr ? "\r" : "");
    }
  }
  std::string out(line);
  for (auto word : kSecretCandidateWords) {
    std::size_t at = out.find(word);
    while (at != std::string::npos) {
      std::size_t value_start = at + word.size();
      // The value runs to the next space, the '\r' or the end of the line: in "x ufrag ab pwd cd"
      // the value "ab" starts at 8 and ends at 10.
      std::size_t value_end = out.find_first_of(" \r", value_start);
      if (value_end == std::string::npos) value_end = out.size();
      out.replace(value_start, value_end - value_start, base::kRedacted);
      // Resumes behind the placeholder, so inserted text is not searched again and the loop ends.
      // The space after the value is still ahead and can open the next match.
      at = out.find(word, value_start + base::kRedacted.size());
    }
  }
  return out;
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug::quoted(*text) + ")" : "None";
}

std::string body_text(const SignalingBody& body) {
  using B = SignalingBody;
  // The variant index picks the name, so kBodyVariant must list its names in the order of the
  // variant's alternatives.
  Record r(names::kBodyVariant[body.value.index()]);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, B::Register> || std::is_same_v<T, B::ConnectRequest>) {
          r.field("capabilities", fmt_debug(b.capabilities));
        } else if constexpr (std::is_same_v<T, B::Accept>) {
          // Prints a fixed placeholder without reading the secret, so not even its length shows.
          r.field("session_secret", debug::redacted());
        } else if constexpr (std::is_same_v<T, B::Reject> || std::is_same_v<T, B::Cancel> ||
                             std::is_same_v<T, B::Disconnect>) {
          r.field("reason", to_string(b.reason));
        } else if constexpr (std::is_same_v<T, B::Offer> || std::is_same_v<T, B::Answer>) {
          // Masking runs before quoting because it depends on real line starts and line breaks.
          r.field("sdp", debug::quoted(redact_sdp_credentials(b.sdp)));
        } else if constexpr (std::is_same_v<T, B::IceCandidate>) {
          r.field("candidate", debug::quoted(redact_sdp_credentials(b.candidate)))
              .field("sdp_mid", optional_text(b.sdp_mid))
              .field("sdp_mline_index",
                     b.sdp_mline_index ? "Some(" + std::to_string(*b.sdp_mline_index) + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<T, B::Error>) {
          r.field("code", std::to_string(b.code)).field("detail", debug::quoted(redact_sdp_credentials(b.detail)));
        }
      },
      body.value);
  return r.finish();
}

}  // namespace

// Masks line by line and puts each '\n' back. With a trailing '\n', start ends up equal to
// sdp.size(); the loop then handles one last empty line and stops, so the final line break is
// neither lost nor doubled.
std::string redact_sdp_credentials(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += redact_line(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string SignalingEnvelope::fmt_debug() const {
  return Record("SignalingEnvelope")
      .field("protocol_version", std::to_string(protocol_version))
      .field("message_id", debug::quoted(message_id))
      .field("session_id", optional_text(session_id))
      .field("from_device_id", debug::quoted(from_device_id))
      .field("to_device_id", debug::quoted(to_device_id))
      .field("timestamp_ms", std::to_string(timestamp_ms))
      .field("body", body_text(body))
      .finish();
}

}  // namespace protocol
