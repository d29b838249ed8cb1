// Annex B byte streams: splitting into NAL units and finding IDR pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace media {

struct NalUnit {
  std::size_t offset = 0;  // of the NAL header byte, just after the start code
  std::uint8_t nal_type = 0;
  std::size_t length = 0;  // from the header byte to the next start code or the end
  bool operator==(const NalUnit&) const = default;
};

// annexb_split_nal_units() finds every NAL unit that follows a 00 00 01 or 00 00 00 01 start code;
// bytes before the first start code are skipped and a start code at the very end is ignored.
std::vector<NalUnit> annexb_split_nal_units(std::span<const std::uint8_t> bytes);

// annexb_has_idr() is true when some NAL unit has type 5.
bool annexb_has_idr(std::span<const std::uint8_t> bytes);

// annexb_sequence_parameters() is the first sequence parameter set (NAL type 7), from its header byte
// to the next start code; empty when there is none.
std::span<const std::uint8_t> annexb_sequence_parameters(std::span<const std::uint8_t> bytes);

}  // namespace media
