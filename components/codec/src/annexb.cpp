/*
 * Finds NAL units in an Annex B byte stream by scanning for start codes; the IDR and parameter-set
 * queries rerun that scan and pick by unit type.
 */
#include "codec/annexb.hpp"

namespace media {

std::vector<NalUnit> annexb_split_nal_units(std::span<const std::uint8_t> b) {
  std::vector<NalUnit> units;
  const std::size_t n = b.size();
  std::size_t p = 0;
  while (p < n) {
    std::size_t header = 0;
    // A start code counts only with a byte after it, so reading b[header] stays in bounds.
    if (p + 3 < n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      header = p + 3;
    } else if (p + 4 < n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) {
      header = p + 4;
    } else {
      ++p;
      continue;
    }
    std::size_t end = n;
    for (std::size_t q = header; q + 2 < n; ++q) {
      if (b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 1) {
        end = q;
        break;
      }
      // Catches the longer code at its first zero: 00 00 01 65 AA 00 00 00 01 41 gives lengths 2
      // and 1.
      if (q + 3 < n && b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 0 && b[q + 3] == 1) {
        end = q;
        break;
      }
    }
    units.push_back({header, static_cast<std::uint8_t>(b[header] & 0x1F), end - header});
    p = end;
  }
  return units;
}

bool annexb_has_idr(std::span<const std::uint8_t> bytes) {
  for (const auto& unit : annexb_split_nal_units(bytes)) {
    if (unit.nal_type == 5) return true;
  }
  return false;
}

// Returns a view into the caller's bytes, header byte included and start code excluded; empty
// without an SPS.
std::span<const std::uint8_t> annexb_sequence_parameters(std::span<const std::uint8_t> bytes) {
  for (const auto& unit : annexb_split_nal_units(bytes)) {
    if (unit.nal_type == 7) return bytes.subspan(unit.offset, unit.length);
  }
  return {};
}

}  // namespace media
