// CRC-32 (ISO 3309 / ITU-T V.42, the one FINGERPRINT uses).
#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace rtc::stun::detail {

std::uint32_t crc32(base::ByteView data);

}  // namespace rtc::stun::detail
