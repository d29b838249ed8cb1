// The texts of openh264's return values, for the errors of the calls that returned them.
#pragma once

#include <cstdio>
#include <string>

namespace media::codec_internal {

// openh264_status() is "status {n} ({name})" for a CM_RETURN value of the encoder API.
inline std::string openh264_status(int status) {
  static const char* const kNames[] = {"cmResultSuccess", "cmInitParaError",   "cmUnknownReason",
                                       "cmMallocMemeError", "cmInitExpected", "cmUnsupportedData"};
  const char* name = status >= 0 && status < 6 ? kNames[status] : "unknown";
  return "status " + std::to_string(status) + " (" + name + ")";
}

// decoding_state() is "decoding state 0x{n}" for a DECODING_STATE bit set of the decoder API.
inline std::string decoding_state(unsigned state) {
  char text[40];
  std::snprintf(text, sizeof text, "decoding state 0x%x", state);
  return text;
}

}  // namespace media::codec_internal
