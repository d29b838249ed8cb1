// CodecError: the error of the colour converter, the H.264 encoder and the decoder. Six kinds, each
// carrying one text and displayed with a fixed prefix.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace media {

enum class CodecErrorKind : std::uint8_t {
  DeviceLost,         // "codec device lost: {}"
  FormatNegotiation,  // "codec format negotiation failed: {}"
  Timeout,            // "codec bounded wait expired: {}"
  Processing,         // "codec processing failed: {}"
  DroppedAfterReset,  // "packet dropped awaiting IDR after reset: {}"
  NotReady,           // "codec not initialized: {}"
};

struct CodecError {
  CodecErrorKind kind = CodecErrorKind::Processing;
  std::string text;

  static CodecError device_lost(std::string t) { return {CodecErrorKind::DeviceLost, std::move(t)}; }
  static CodecError format_negotiation(std::string t) { return {CodecErrorKind::FormatNegotiation, std::move(t)}; }
  static CodecError timeout(std::string t) { return {CodecErrorKind::Timeout, std::move(t)}; }
  static CodecError processing(std::string t) { return {CodecErrorKind::Processing, std::move(t)}; }
  static CodecError dropped_after_reset(std::string t) { return {CodecErrorKind::DroppedAfterReset, std::move(t)}; }
  static CodecError not_ready(std::string t) { return {CodecErrorKind::NotReady, std::move(t)}; }

  std::string to_string() const;  // the display text: prefix + text
  std::string debug() const;      // "DeviceLost(\"...\")"
  bool operator==(const CodecError&) const = default;
};

template <class T>
using CodecResult = base::Result<T, CodecError>;

}  // namespace media
