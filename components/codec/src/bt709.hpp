// The BT.709 limited-range matrix in fixed point, both directions derived from the same two
// constants, so that decoding inverts encoding to within rounding.
#pragma once

#include <cstdint>

namespace media::bt709 {

// ITU-R BT.709-6, item 3.2: luma weights of red and blue (green takes the rest). Limited range puts
// luma on 16..235 (219 steps) and each colour difference on 16..240 around 128 (224 steps).
inline constexpr double kKr = 0.2126;
inline constexpr double kKb = 0.0722;
inline constexpr double kKg = 1.0 - kKr - kKb;
inline constexpr double kLumaSteps = 219.0 / 255.0;
inline constexpr double kChromaSteps = 224.0 / 255.0;

constexpr std::int32_t fixed(double v, int fraction_bits) {
  const double scaled = v * static_cast<double>(std::int64_t{1} << fraction_bits);
  return static_cast<std::int32_t>(scaled >= 0 ? scaled + 0.5 : scaled - 0.5);
}

// BGRA to luma: Y = 16 + (R kYr + G kYg + B kYb) / 2^14, rounded.
inline constexpr int kLumaBits = 14;
inline constexpr std::int32_t kYr = fixed(kKr * kLumaSteps, kLumaBits);
inline constexpr std::int32_t kYb = fixed(kKb * kLumaSteps, kLumaBits);
inline constexpr std::int32_t kYg = fixed(kLumaSteps, kLumaBits) - kYr - kYb;  // white is exactly 235

// BGRA to chroma from the sum of a 2x2 block (four times the mean): C = 128 + (sum . k) / 2^16,
// rounded. Each row sums to zero, so that every grey has the chroma 128.
inline constexpr int kChromaBits = 16;
inline constexpr int kBlockBits = kChromaBits - 2;  // the block sum is four pixels
inline constexpr std::int32_t kUr = fixed(-kKr / (2 * (1 - kKb)) * kChromaSteps, kBlockBits);
inline constexpr std::int32_t kUb = fixed(0.5 * kChromaSteps, kBlockBits);
inline constexpr std::int32_t kUg = -kUr - kUb;
inline constexpr std::int32_t kVb = fixed(-kKb / (2 * (1 - kKr)) * kChromaSteps, kBlockBits);
inline constexpr std::int32_t kVr = fixed(0.5 * kChromaSteps, kBlockBits);
inline constexpr std::int32_t kVg = -kVr - kVb;

// NV12 to BGRA in 16-bit lanes with six fraction bits: each term is a rounded high multiply
// (a * k + 2^14) >> 15 of a shifted input, luma (Y - 16) << 7 and chroma (C - 128) << 8, so that
// k = gain * 64 * 2^8 for luma and gain * 64 * 2^7 for chroma.
inline constexpr int kOutBits = 6;
inline constexpr std::int16_t kIy = static_cast<std::int16_t>(fixed(1.0 / kLumaSteps, kOutBits + 8));
inline constexpr std::int16_t kIbu = static_cast<std::int16_t>(fixed(2 * (1 - kKb) / kChromaSteps, kOutBits + 7));
inline constexpr std::int16_t kIrv = static_cast<std::int16_t>(fixed(2 * (1 - kKr) / kChromaSteps, kOutBits + 7));
inline constexpr std::int16_t kIgu =
    static_cast<std::int16_t>(fixed(-2 * (1 - kKb) * kKb / kKg / kChromaSteps, kOutBits + 7));
inline constexpr std::int16_t kIgv =
    static_cast<std::int16_t>(fixed(-2 * (1 - kKr) * kKr / kKg / kChromaSteps, kOutBits + 7));

}  // namespace media::bt709
