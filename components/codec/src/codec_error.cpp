/*
 * Renders a codec error as text in two forms: a readable phrase chosen by kind followed by the
 * detail, and a compact form naming the kind.
 */
#include "codec/codec_error.hpp"

namespace media {

namespace {
const char* kind_name(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::DeviceLost: return "DeviceLost";
    case CodecErrorKind::FormatNegotiation: return "FormatNegotiation";
    case CodecErrorKind::Timeout: return "Timeout";
    case CodecErrorKind::Processing: return "Processing";
    case CodecErrorKind::DroppedAfterReset: return "DroppedAfterReset";
    case CodecErrorKind::NotReady: return "NotReady";
  }
  // Reached only by a value outside the listed kinds; without a default label, compilers can warn
  // when a new enumerator is not handled.
  return "Unknown";
}
}  // namespace

std::string CodecError::to_string() const {
  switch (kind) {
    case CodecErrorKind::DeviceLost: return "codec device lost: " + text;
    case CodecErrorKind::FormatNegotiation: return "codec format negotiation failed: " + text;
    case CodecErrorKind::Timeout: return "codec bounded wait expired: " + text;
    case CodecErrorKind::Processing: return "codec processing failed: " + text;
    case CodecErrorKind::DroppedAfterReset: return "packet dropped awaiting IDR after reset: " + text;
    case CodecErrorKind::NotReady: return "codec not initialized: " + text;
  }
  return text;
}

// A Timeout with text x becomes Timeout("x"); the text goes in verbatim.
std::string CodecError::debug() const { return std::string(kind_name(kind)) + "(\"" + text + "\")"; }

}  // namespace media
