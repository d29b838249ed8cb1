// Reads arbitrary text as a candidate line and as an ICE URL; what reads must write back and read
// again to the same line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ice/candidate.hpp"
#include "rtc/ice/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rtc::ice::parse_ice_url(text);
  auto candidate = rtc::ice::parse_candidate_line(text);
  if (!candidate.ok()) return 0;
  (void)candidate->short_text();
  (void)candidate->socket_address();
  std::string line = candidate->to_line();
  auto again = rtc::ice::parse_candidate_line(line);
  if (!again.ok() || again->to_line() != line) __builtin_trap();
  return 0;
}
