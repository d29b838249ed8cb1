// Colour conversion kernels; libyuv serves scaling and the decode-side conversion.
#include "codec/color_convert.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <algorithm>

namespace media {

namespace {

// BT.709 limited range, coefficients scaled by 256:
//   Y  =  16 + ( 47 R + 157 G +  16 B) / 256
//   Cb = 128 + (-26 R -  86 G + 112 B) / 256
//   Cr = 128 + (112 R - 102 G -  10 B) / 256
inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

namespace {

// Rounding and offset of the luma row: (sum + 128) >> 8, plus 16.
const __m128i kLumaCoef = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);  // B, G, R, A
const __m128i kUCoef = _mm_setr_epi16(112, -86, -26, 0, 112, -86, -26, 0);
const __m128i kVCoef = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);

// Sums the two 32-bit products of each pixel: lanes {p0, p1} of `lo` and {p2, p3} of `hi`.
inline __m128i pair_sums(__m128i lo, __m128i hi) {
  const __m128 a = _mm_castsi128_ps(lo), b = _mm_castsi128_ps(hi);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of four BGRA pixels as four 32-bit lanes.
inline __m128i luma4(const std::uint8_t* px) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  const __m128i sums = pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(p, zero), kLumaCoef),
                                 _mm_madd_epi16(_mm_unpackhi_epi8(p, zero), kLumaCoef));
  return _mm_srli_epi32(_mm_add_epi32(sums, _mm_set1_epi32(128 + (16 << 8))), 8);
}

// Sixteen pixels of luma at once with SSSE3 multiply-adds on bytes. The coefficients are halved to
// fit a signed byte (8, 79, 23 over 128: the same matrix to within one code value).
__attribute__((target("ssse3"))) void luma_row_ssse3(const std::uint8_t* src, std::uint8_t* y, std::uint32_t count) {
  const __m128i coef = _mm_setr_epi8(8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0);
  const __m128i bias = _mm_set1_epi16(64 + (16 << 7));
  for (std::uint32_t col = 0; col < count; col += 16) {
    __m128i sums[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i a = _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + col * 4 + half * 32)), coef);
      const __m128i b = _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + col * 4 + half * 32 + 16)), coef);
      sums[half] = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(a, b), bias), 7);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + col), _mm_packus_epi16(sums[0], sums[1]));
  }
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

inline std::uint8_t luma1(const std::uint8_t* px) {
  return static_cast<std::uint8_t>((47 * px[2] + 157 * px[1] + 16 * px[0] + 128 + (16 << 8)) >> 8);
}

inline void chroma1(int r, int g, int b, std::uint8_t* uv) {
  uv[0] = clamp8(128 + ((-26 * r - 86 * g + 112 * b + 128) >> 8));
  uv[1] = clamp8(128 + ((112 * r - 102 * g - 10 * b + 128) >> 8));
}

// U and V of four 2x2 blocks (eight pixels of two rows) written as U0 V0 U1 V1 U2 V2 U3 V3.
inline void chroma4(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv) {
  const __m128i zero = _mm_setzero_si128();
  __m128i avg[2];
  for (int half = 0; half < 2; ++half) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + half * 16));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + half * 16));
    // Per pixel sums of the two rows, then of the two pixels of each block.
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));  // p0 p1
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));  // p2 p3
    const __m128i block0 = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i block1 = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    const __m128i both = _mm_unpacklo_epi64(block0, block1);
    avg[half] = _mm_srli_epi16(_mm_add_epi16(both, _mm_set1_epi16(2)), 2);  // blocks 2*half, 2*half+1
  }
  const __m128i round = _mm_set1_epi32(128);
  const __m128i u = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(avg[0], kUCoef), _mm_madd_epi16(avg[1], kUCoef)), round), 8);
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(avg[0], kVCoef), _mm_madd_epi16(avg[1], kVCoef)), round), 8);
  const __m128i offset = _mm_set1_epi32(128);
  // Interleave U and V per block and pack to bytes with saturation.
  const __m128i uv32_lo = _mm_unpacklo_epi32(_mm_add_epi32(u, offset), _mm_add_epi32(v, offset));
  const __m128i uv32_hi = _mm_unpackhi_epi32(_mm_add_epi32(u, offset), _mm_add_epi32(v, offset));
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(uv32_lo, uv32_hi), zero);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(uv), packed);
}

// Thirty-two pixels of luma at once: the SSSE3 arithmetic on 256-bit registers. The in-lane
// horizontal adds leave groups of four pixels out of order; one permutation restores it.
__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* src, std::uint8_t* y, std::uint32_t count) {
  const __m256i coef = _mm256_setr_epi8(8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79, 23, 0, 8, 79,
                                        23, 0, 8, 79, 23, 0, 8, 79, 23, 0);
  const __m256i bias = _mm256_set1_epi16(64 + (16 << 7));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::uint32_t col = 0; col < count; col += 32) {
    const __m256i* p = reinterpret_cast<const __m256i*>(src + std::size_t(col) * 4);
    const __m256i m0 = _mm256_maddubs_epi16(_mm256_loadu_si256(p), coef);
    const __m256i m1 = _mm256_maddubs_epi16(_mm256_loadu_si256(p + 1), coef);
    const __m256i m2 = _mm256_maddubs_epi16(_mm256_loadu_si256(p + 2), coef);
    const __m256i m3 = _mm256_maddubs_epi16(_mm256_loadu_si256(p + 3), coef);
    const __m256i h0 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), bias), 7);
    const __m256i h1 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), bias), 7);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h0, h1), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + col), packed);
  }
}

// U and V of eight 2x2 blocks (sixteen pixels of two rows), written as U0 V0 ... U7 V7. The rows are
// averaged first; the coefficients are halved (exactly) so that the sum of a block's two columns
// fits sixteen bits.
__attribute__((target("avx2"))) void chroma8_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                  std::uint8_t* uv) {
  const __m256i ucoef = _mm256_setr_epi8(56, -43, -13, 0, 56, -43, -13, 0, 56, -43, -13, 0, 56, -43, -13, 0, 56, -43,
                                         -13, 0, 56, -43, -13, 0, 56, -43, -13, 0, 56, -43, -13, 0);
  const __m256i vcoef = _mm256_setr_epi8(-5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56,
                                         0, -5, -51, 56, 0, -5, -51, 56, 0, -5, -51, 56, 0);
  const __m256i* t = reinterpret_cast<const __m256i*>(top);
  const __m256i* d = reinterpret_cast<const __m256i*>(bottom);
  const __m256i a = _mm256_avg_epu8(_mm256_loadu_si256(t), _mm256_loadu_si256(d));          // pixels 0-7
  const __m256i b = _mm256_avg_epu8(_mm256_loadu_si256(t + 1), _mm256_loadu_si256(d + 1));  // pixels 8-15
  const __m256i u = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, ucoef), _mm256_maddubs_epi16(b, ucoef));
  const __m256i v = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, vcoef), _mm256_maddubs_epi16(b, vcoef));
  // Block sums; lane 0 holds U0 U1 U4 U5 V0 V1 V4 V5, lane 1 U2 U3 U6 U7 V2 V3 V6 V7.
  const __m256i sums = _mm256_hadd_epi16(u, v);
  const __m256i values = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(128)), 8),
                                          _mm256_set1_epi16(128));
  const __m256i bytes = _mm256_packus_epi16(values, values);
  const __m128i both = _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
  const __m128i order = _mm_setr_epi8(0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_shuffle_epi8(both, order));
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

void luma_row(const std::uint8_t* src, std::uint8_t* y, std::uint32_t width) {
  std::uint32_t col = 0;
  if (kHasAvx2) {
    col = width / 32 * 32;
    luma_row_avx2(src, y, col);
  }
  if (kHasSsse3) {
    const std::uint32_t wide = col + (width - col) / 16 * 16;
    luma_row_ssse3(src + std::size_t(col) * 4, y + col, wide - col);
    col = wide;
  }
  for (; col + 8 <= width; col += 8) {
    const __m128i words = _mm_packs_epi32(luma4(src + col * 4), luma4(src + col * 4 + 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + col), _mm_packus_epi16(words, words));
  }
  for (; col < width; ++col) y[col] = luma1(src + col * 4);
}

// Chroma from the average of each 2x2 block; an odd last column repeats itself.
void chroma_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv, std::uint32_t width) {
  const std::uint32_t pairs = width / 2;
  std::uint32_t i = 0;
  if (kHasAvx2) {
    for (; i + 8 <= pairs; i += 8) chroma8_avx2(top + i * 8, bottom + i * 8, uv + i * 2);
  }
  for (; i + 4 <= pairs; i += 4) chroma4(top + i * 8, bottom + i * 8, uv + i * 2);
  for (; i < pairs; ++i) {
    const std::uint8_t* a = top + i * 8;
    const std::uint8_t* c = bottom + i * 8;
    chroma1((a[2] + a[6] + c[2] + c[6] + 2) >> 2, (a[1] + a[5] + c[1] + c[5] + 2) >> 2,
            (a[0] + a[4] + c[0] + c[4] + 2) >> 2, uv + i * 2);
  }
  if (width % 2 == 1) {
    const std::uint8_t* a = top + std::size_t(width - 1) * 4;
    const std::uint8_t* c = bottom + std::size_t(width - 1) * 4;
    chroma1((a[2] + c[2] + 1) >> 1, (a[1] + c[1] + 1) >> 1, (a[0] + c[0] + 1) >> 1, uv + pairs * 2);
  }
}

}  // namespace

void bgra_to_nv12_bt709(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* y_plane, std::uint32_t y_pitch, std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch) {
  // Two rows at a time, so that the chroma pass reads them while they are still in the cache; an
  // odd last row is its own pair.
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = bgra + std::size_t(row) * bgra_pitch;
    const bool pair = row + 1 < height;
    const std::uint8_t* bottom = pair ? top + bgra_pitch : top;
    std::uint8_t* y = y_plane + std::size_t(row) * y_pitch;
    luma_row(top, y, width);
    if (pair) luma_row(bottom, y + y_pitch, width);
    chroma_row(top, bottom, uv_plane + std::size_t(row / 2) * uv_pitch, width);
  }
}

void nv12_to_bgra_bt709(const std::uint8_t* y_plane, std::uint32_t y_pitch, const std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
                        std::uint32_t bgra_pitch) {
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::NV12ToARGBMatrix(y_plane, static_cast<int>(y_pitch), uv_plane, static_cast<int>(uv_pitch), bgra,
                           static_cast<int>(bgra_pitch), &libyuv::kYuvH709Constants, static_cast<int>(width),
                           static_cast<int>(height));
}

void scale_bgra(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width, std::uint32_t src_height,
                std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width, std::uint32_t dst_height) {
  libyuv::ARGBScale(src, static_cast<int>(src_pitch), static_cast<int>(src_width), static_cast<int>(src_height), dst,
                    static_cast<int>(dst_pitch), static_cast<int>(dst_width), static_cast<int>(dst_height),
                    libyuv::kFilterBilinear);
}

}  // namespace media
