// Colour conversion kernels in both directions (one matrix, bt709.hpp) and the scaling of pictures
// (NV12 here, BGRA through libyuv).
#include "codec/color_convert.hpp"

#include <libyuv/scale_argb.h>

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "bt709.hpp"

namespace media {

namespace {

using namespace bt709;

inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The scalar forms compute exactly what the vector kernels compute, so that every pixel of a picture
// gets the same value whichever path it took.
inline std::uint8_t luma1(const std::uint8_t* px) {
  return static_cast<std::uint8_t>((kYr * px[2] + kYg * px[1] + kYb * px[0] + (16 << kLumaBits) + (1 << (kLumaBits - 1))) >>
                                   kLumaBits);
}

// `r`, `g`, `b` are sums over a 2x2 block.
inline void chroma1(std::int32_t r, std::int32_t g, std::int32_t b, std::uint8_t* uv) {
  constexpr std::int32_t bias = (128 << kChromaBits) + (1 << (kChromaBits - 1));
  uv[0] = clamp8((kUr * r + kUg * g + kUb * b + bias) >> kChromaBits);
  uv[1] = clamp8((kVr * r + kVg * g + kVb * b + bias) >> kChromaBits);
}

// Thirty-two pixels of luma with byte multiply-adds. Their signed byte factors are too coarse for
// the matrix, so each coefficient is split as 128 high + low, and with H and L the two sums
//   Y = (128 H + L + C) >> 14 = (H + ((L + C) >> 7)) >> 7,
// exact because C (the offset 16 and the rounding) is a multiple of 128; no sum leaves 16 bits.
constexpr std::int32_t luma_high(std::int32_t c) { return (c + 64) >> 7; }
constexpr std::int32_t luma_low(std::int32_t c) { return c - luma_high(c) * 128; }
constexpr std::int32_t kLumaRound = (16 << kLumaBits) + (1 << (kLumaBits - 1));
static_assert(kLumaRound % 128 == 0 && kLumaBits == 14);
static_assert(luma_high(kYg) <= 127 && 255 * (luma_high(kYb) + luma_high(kYg) + luma_high(kYr)) + (kLumaRound >> 7) < 32768,
              "the high sums fit 16 bits");

__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* src, std::uint8_t* y, std::uint32_t count) {
  constexpr auto hb = static_cast<char>(luma_high(kYb)), hg = static_cast<char>(luma_high(kYg)),
                 hr = static_cast<char>(luma_high(kYr));
  constexpr auto lb = static_cast<char>(luma_low(kYb)), lg = static_cast<char>(luma_low(kYg)),
                 lr = static_cast<char>(luma_low(kYr));
  const __m256i high = _mm256_setr_epi8(hb, hg, hr, 0, hb, hg, hr, 0, hb, hg, hr, 0, hb, hg, hr, 0, hb, hg, hr, 0, hb,
                                        hg, hr, 0, hb, hg, hr, 0, hb, hg, hr, 0);
  const __m256i low = _mm256_setr_epi8(lb, lg, lr, 0, lb, lg, lr, 0, lb, lg, lr, 0, lb, lg, lr, 0, lb, lg, lr, 0, lb, lg,
                                       lr, 0, lb, lg, lr, 0, lb, lg, lr, 0);
  const __m256i offset = _mm256_set1_epi16(kLumaRound >> 7);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Luma of sixteen pixels as 16-bit lanes: pixels 0-3 and 8-11 in lane 0, 4-7 and 12-15 in lane 1.
  const auto sixteen = [&](const std::uint8_t* px) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 32));
    const __m256i h = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, high), _mm256_maddubs_epi16(b, high));
    const __m256i l = _mm256_hadd_epi16(_mm256_maddubs_epi16(a, low), _mm256_maddubs_epi16(b, low));
    return _mm256_srli_epi16(_mm256_add_epi16(h, _mm256_add_epi16(_mm256_srai_epi16(l, 7), offset)), 7);
  };
  for (std::uint32_t col = 0; col < count; col += 32) {
    const std::uint8_t* px = src + std::size_t(col) * 4;
    const __m256i bytes = _mm256_packus_epi16(sixteen(px), sixteen(px + 64));  // groups of four: 0 2 4 6 | 1 3 5 7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + col), _mm256_permutevar8x32_epi32(bytes, order));
  }
}

// Channel sums of four 2x2 blocks (eight pixels of two rows) as 16-bit lanes B, G, R, A: blocks 0, 1
// in lane 0 and 2, 3 in lane 1. Each row's pixel pairs are summed by a multiply-add with ones once
// the pair's bytes of each channel sit side by side.
__attribute__((target("avx2"))) inline __m256i block_sums_avx2(const std::uint8_t* t, const std::uint8_t* b) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8,
                                         12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i pt = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), pairs);
  const __m256i pb = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), pairs);
  return _mm256_add_epi16(_mm256_maddubs_epi16(pt, ones), _mm256_maddubs_epi16(pb, ones));
}

// U and V of eight 2x2 blocks (sixteen pixels of two rows), written as U0 V0 ... U7 V7.
__attribute__((target("avx2"))) void chroma8_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                  std::uint8_t* uv) {
  const __m256i ucoef = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m256i vcoef = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = block_sums_avx2(top, bottom);            // blocks 0 1 | 2 3
  const __m256i b = block_sums_avx2(top + 32, bottom + 32);  // blocks 4 5 | 6 7
  const __m256i bias = _mm256_set1_epi32((128 << kChromaBits) + (1 << (kChromaBits - 1)));
  // Lane 0 holds blocks 0 1 4 5, lane 1 blocks 2 3 6 7.
  const __m256i u = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(a, ucoef), _mm256_madd_epi16(b, ucoef)), bias), kChromaBits);
  const __m256i v = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(a, vcoef), _mm256_madd_epi16(b, vcoef)), bias), kChromaBits);
  const __m256i words = _mm256_packs_epi32(_mm256_unpacklo_epi32(u, v), _mm256_unpackhi_epi32(u, v));
  const __m256i bytes = _mm256_packus_epi16(words, zero);  // pairs 0 1 4 5 | 2 3 6 7, as 32-bit groups of two
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm256_castsi256_si128(ordered));
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

void luma_row(const std::uint8_t* src, std::uint8_t* y, std::uint32_t width) {
  std::uint32_t col = 0;
  if (kHasAvx2) {
    col = width / 32 * 32;
    luma_row_avx2(src, y, col);
  }
  for (; col < width; ++col) y[col] = luma1(src + std::size_t(col) * 4);
}

// Chroma from the sum of each 2x2 block; an odd last column counts twice.
void chroma_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv, std::uint32_t width) {
  const std::uint32_t pairs = width / 2;
  std::uint32_t i = 0;
  if (kHasAvx2) {
    for (; i + 8 <= pairs; i += 8) chroma8_avx2(top + i * 8, bottom + i * 8, uv + i * 2);
  }
  for (; i < pairs; ++i) {
    const std::uint8_t* a = top + i * 8;
    const std::uint8_t* c = bottom + i * 8;
    chroma1(a[2] + a[6] + c[2] + c[6], a[1] + a[5] + c[1] + c[5], a[0] + a[4] + c[0] + c[4], uv + i * 2);
  }
  if (width % 2 == 1) {
    const std::uint8_t* a = top + std::size_t(width - 1) * 4;
    const std::uint8_t* c = bottom + std::size_t(width - 1) * 4;
    chroma1(2 * (a[2] + c[2]), 2 * (a[1] + c[1]), 2 * (a[0] + c[0]), uv + pairs * 2);
  }
}

// The rounded high multiply of the vector path: (a * k + 2^14) >> 15.
constexpr std::int32_t mulhrs(std::int32_t a, std::int32_t k) { return (a * k + (1 << 14)) >> 15; }
inline std::int32_t sat16(std::int32_t v) { return std::clamp(v, -32768, 32767); }

// The luma term of one pixel with the final rounding added: 16 comes off through the constant, so
// the vector path needs no subtraction.
constexpr std::int32_t kLumaOffset = (1 << (kOutBits - 1)) - mulhrs(16 * 128, kIy);
inline std::int32_t luma_term(std::uint8_t y) { return mulhrs(y * 128, kIy) + kLumaOffset; }

struct ChromaTerms {
  std::int32_t b, g, r;
};
inline ChromaTerms chroma_terms(const std::uint8_t* pair) {
  const std::int32_t u = (pair[0] - 128) * 256, v = (pair[1] - 128) * 256;
  return {mulhrs(u, kIbu), mulhrs(u, kIgu) + mulhrs(v, kIgv), mulhrs(v, kIrv)};
}

inline void bgra1(std::int32_t luma, const ChromaTerms& c, std::uint8_t* out) {
  out[0] = clamp8(sat16(luma + c.b) >> kOutBits);
  out[1] = clamp8(sat16(luma + c.g) >> kOutBits);
  out[2] = clamp8(sat16(luma + c.r) >> kOutBits);
  out[3] = 255;
}

// The chroma terms of sixteen pixels (eight U,V pairs) as 16-bit lanes: pixels 0-7 in lane 0 and
// 8-15 in lane 1, the order in which the luma is widened.
struct ChromaVectors {
  __m256i b, g, r;
};

// A U gain and a V gain as the two 16-bit halves of a 32-bit lane, in the order of a U,V pair.
constexpr std::int32_t gain_pair(std::int16_t u_gain, std::int16_t v_gain) {
  return static_cast<std::int32_t>((std::uint32_t(std::uint16_t(v_gain)) << 16) | std::uint16_t(u_gain));
}

__attribute__((target("avx2"))) inline ChromaVectors chroma16_avx2(const std::uint8_t* uv_row) {
  const __m256i uv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv_row)));
  const __m256i c = _mm256_xor_si256(_mm256_slli_epi16(uv, 8), _mm256_set1_epi16(-32768));  // (C - 128) << 8
  // Each pair's term lands in its U or V slot (both for green); copy it into the other slot, so
  // that both pixels of the pair see it.
  const __m256i low_slot = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                            8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i high_slot = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7,
                                             6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                        10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i bu = _mm256_mulhrs_epi16(c, _mm256_set1_epi32(gain_pair(kIbu, 0)));
  const __m256i rv = _mm256_mulhrs_epi16(c, _mm256_set1_epi32(gain_pair(0, kIrv)));
  const __m256i guv = _mm256_mulhrs_epi16(c, _mm256_set1_epi32(gain_pair(kIgu, kIgv)));
  return {_mm256_shuffle_epi8(bu, low_slot), _mm256_add_epi16(guv, _mm256_shuffle_epi8(guv, swap)),
          _mm256_shuffle_epi8(rv, high_slot)};
}

// Sixteen pixels of one row from their luma and chroma terms.
__attribute__((target("avx2"))) inline void bgra16_avx2(const std::uint8_t* y_row, const ChromaVectors& c,
                                                        std::uint8_t* out) {
  const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y_row)));
  const __m256i luma = _mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_slli_epi16(y, 7), _mm256_set1_epi16(kIy)),
                                        _mm256_set1_epi16(static_cast<std::int16_t>(kLumaOffset)));
  const __m256i b = _mm256_srai_epi16(_mm256_adds_epi16(luma, c.b), kOutBits);
  const __m256i g = _mm256_srai_epi16(_mm256_adds_epi16(luma, c.g), kOutBits);
  const __m256i r = _mm256_srai_epi16(_mm256_adds_epi16(luma, c.r), kOutBits);
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                              3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i bg = _mm256_shuffle_epi8(_mm256_packus_epi16(b, g), interleave);  // b0 g0 ... b7 g7 | b8 g8 ...
  const __m256i ra = _mm256_shuffle_epi8(_mm256_packus_epi16(r, _mm256_set1_epi16(255)), interleave);
  const __m256i p0 = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
  const __m256i p1 = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(p0, p1, 0x31));
}

// One or two rows (`y_bottom` and `out_bottom` null for one) sharing a row of U,V pairs.
__attribute__((target("avx2"))) std::uint32_t bgra_rows_avx2(const std::uint8_t* y_top, const std::uint8_t* y_bottom,
                                                             const std::uint8_t* uv_row, std::uint8_t* out_top,
                                                             std::uint8_t* out_bottom, std::uint32_t width) {
  std::uint32_t col = 0;
  for (; col + 16 <= width; col += 16) {
    const ChromaVectors c = chroma16_avx2(uv_row + col);
    bgra16_avx2(y_top + col, c, out_top + std::size_t(col) * 4);
    if (y_bottom != nullptr) bgra16_avx2(y_bottom + col, c, out_bottom + std::size_t(col) * 4);
  }
  return col;
}

void bgra_rows(const std::uint8_t* y_top, const std::uint8_t* y_bottom, const std::uint8_t* uv_row,
               std::uint8_t* out_top, std::uint8_t* out_bottom, std::uint32_t width) {
  std::uint32_t col = kHasAvx2 ? bgra_rows_avx2(y_top, y_bottom, uv_row, out_top, out_bottom, width) : 0;
  for (; col < width; ++col) {
    const ChromaTerms c = chroma_terms(uv_row + (col & ~1u));
    bgra1(luma_term(y_top[col]), c, out_top + std::size_t(col) * 4);
    if (y_bottom != nullptr) bgra1(luma_term(y_bottom[col]), c, out_bottom + std::size_t(col) * 4);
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
  for (std::uint32_t row = 0; row < height; row += 2) {
    const bool pair = row + 1 < height;
    const std::uint8_t* y = y_plane + std::size_t(row) * y_pitch;
    std::uint8_t* out = bgra + std::size_t(row) * bgra_pitch;
    bgra_rows(y, pair ? y + y_pitch : nullptr, uv_plane + std::size_t(row / 2) * uv_pitch, out,
              pair ? out + bgra_pitch : nullptr, width);
  }
}

void scale_bgra(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width, std::uint32_t src_height,
                std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width, std::uint32_t dst_height) {
  libyuv::ARGBScale(src, static_cast<int>(src_pitch), static_cast<int>(src_width), static_cast<int>(src_height), dst,
                    static_cast<int>(dst_pitch), static_cast<int>(dst_width), static_cast<int>(dst_height),
                    libyuv::kFilterBilinear);
}

void scale_bgra_part(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width,
                     std::uint32_t src_height, std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width,
                     std::uint32_t dst_height, std::uint32_t col_begin, std::uint32_t col_end, std::uint32_t row_begin,
                     std::uint32_t row_end) {
  col_end = std::min(col_end, dst_width);
  row_end = std::min(row_end, dst_height);
  if (col_begin >= col_end || row_begin >= row_end) return;
  libyuv::ARGBScaleClip(src, static_cast<int>(src_pitch), static_cast<int>(src_width), static_cast<int>(src_height),
                        dst, static_cast<int>(dst_pitch), static_cast<int>(dst_width), static_cast<int>(dst_height),
                        static_cast<int>(col_begin), static_cast<int>(row_begin), static_cast<int>(col_end - col_begin),
                        static_cast<int>(row_end - row_begin), libyuv::kFilterBilinear);
}

SampleSpan scale_bgra_reach(std::uint32_t src_first, std::uint32_t src_last, std::uint32_t src_size,
                            std::uint32_t dst_size) {
  // Destination sample d reads at most the two source samples around (d + 0.5) * src / dst - 0.5
  // (libyuv aligns pixel centres when it scales down, the edges when it scales up, which moves that
  // point by less than half a sample); a margin of two source samples and one destination sample
  // on each side covers both.
  const std::int64_t s = src_size, d = dst_size;
  const std::int64_t first = (std::int64_t(src_first) - 2) * d / s - 1;
  const std::int64_t last = ((std::int64_t(src_last) + 2) * d + s - 1) / s + 1;
  return {std::uint32_t(std::max<std::int64_t>(first, 0)), std::uint32_t(std::min<std::int64_t>(last, d - 1))};
}

namespace {

// Where each destination sample of one axis reads: pixel centres aligned, `left` and the one after it
// (clamped at the edge) mixed with weight `frac` / 256 on the second.
struct Tap {
  std::uint32_t left;
  std::uint32_t frac;
};

Tap tap(std::uint32_t dst, std::uint32_t dst_size, std::uint32_t src_size) {
  // (dst + 0.5) * src / dst_size - 0.5, in 1/256 steps, rounded.
  const std::int64_t pos = ((2 * std::int64_t(dst) + 1) * src_size * 256 + dst_size) / (2 * std::int64_t(dst_size)) - 128;
  if (pos <= 0) return {0, 0};
  const std::int64_t last = std::int64_t(src_size - 1) * 256;
  if (pos >= last) return {src_size - 1, 0};
  return {std::uint32_t(pos >> 8), std::uint32_t(pos & 255)};
}

__attribute__((target("avx2"))) std::uint32_t blend_rows_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                              std::uint32_t frac, std::uint8_t* out, std::uint32_t count) {
  const __m256i wb = _mm256_set1_epi16(static_cast<short>(frac)), wa = _mm256_set1_epi16(static_cast<short>(256 - frac));
  const __m256i round = _mm256_set1_epi16(128);
  std::uint32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i zero = _mm256_setzero_si256();
    // a * (256 - f) + b * f + 128 stays below 65536: unsigned 16-bit lanes, then a logical shift.
    const __m256i lo = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(va, zero), wa),
                                          _mm256_mullo_epi16(_mm256_unpacklo_epi8(vb, zero), wb)),
                         round),
        8);
    const __m256i hi = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(va, zero), wa),
                                          _mm256_mullo_epi16(_mm256_unpackhi_epi8(vb, zero), wb)),
                         round),
        8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}

inline std::uint8_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t frac) {
  return static_cast<std::uint8_t>((a * (256 - frac) + b * frac + 128) >> 8);
}

// The horizontal taps of one destination row, as the vector kernel takes them: the byte offset of
// each pixel's left sample and its two weights (256 - frac, frac) as 16-bit halves.
struct ColumnTaps {
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> weights;
  std::uint32_t vector_count = 0;  // leading columns whose 4-byte read stays inside the row
  std::uint32_t dst_width = 0, src_width = 0, channels = 0;  // what they were made for
};

// Fills `c` for a row of dst_width pixels from src_width, unless it already holds those taps (a
// picture size that stays from frame to frame keeps them).
void make_columns(ColumnTaps& c, std::uint32_t dst_width, std::uint32_t src_width, std::uint32_t channels) {
  if (c.dst_width == dst_width && c.src_width == src_width && c.channels == channels) return;
  c.dst_width = dst_width;
  c.src_width = src_width;
  c.channels = channels;
  c.offsets.resize(dst_width);
  c.weights.resize(dst_width);
  const std::uint32_t row_bytes = src_width * channels;
  c.vector_count = 0;
  for (std::uint32_t x = 0; x < dst_width; ++x) {
    const Tap t = tap(x, dst_width, src_width);
    c.offsets[x] = static_cast<std::int32_t>(t.left * channels);
    c.weights[x] = static_cast<std::int32_t>((t.frac << 16) | (256 - t.frac));
    if (t.left * channels + 4 <= row_bytes) c.vector_count = x + 1;
  }
  c.vector_count = c.vector_count / 8 * 8;
}

// Eight destination pixels at a time from `begin` while they lie before `end` (at most the taps'
// vector_count): one gather fetches each pixel's two neighbouring samples (and, for U,V pairs, both
// channels), one multiply-add per channel mixes them. Returns the first pixel it left.
__attribute__((target("avx2"))) std::uint32_t columns_avx2(const std::uint8_t* in, const ColumnTaps& c,
                                                           std::uint8_t* out, std::uint32_t begin, std::uint32_t end,
                                                           std::uint32_t channels) {
  const __m256i round = _mm256_set1_epi32(128);
  if (channels == 1) {
    const __m256i pair = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4, -1,
                                          5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const __m256i order = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    std::uint32_t x = begin;
    for (; x + 8 <= end; x += 8) {
      const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.offsets.data() + x));
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.weights.data() + x));
      const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in), idx, 1);
      const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(g, pair), w), round), 8);
      const __m256i words = _mm256_packus_epi32(v, v);
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
  }
  const __m256i first = _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1, 4, -1,
                                         6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
  const __m256i second = _mm256_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1, 1, -1, 3, -1, 5, -1,
                                          7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
  std::uint32_t x = begin;
  for (; x + 8 <= end; x += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.offsets.data() + x));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.weights.data() + x));
    const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in), idx, 1);  // U V U' V' per pixel
    const __m256i u = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(g, first), w), round), 8);
    const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(g, second), w), round), 8);
    const __m256i pairs = _mm256_or_si256(u, _mm256_slli_epi32(v, 8));  // U | V << 8 in each 32-bit lane
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm256_castsi256_si128(words));
  }
  return x;
}

void columns(const std::uint8_t* in, const ColumnTaps& c, std::uint8_t* out, std::uint32_t begin, std::uint32_t end,
             std::uint32_t channels) {
  std::uint32_t x = begin;
  if (kHasAvx2) x = columns_avx2(in, c, out, begin, std::min(end, c.vector_count), channels);
  for (; x < end; ++x) {
    const std::uint32_t frac = std::uint32_t(c.weights[x]) >> 16;
    const std::uint8_t* p = in + c.offsets[x];
    for (std::uint32_t k = 0; k < channels; ++k) {
      // At the right edge frac is 0 and the sample past it is not read.
      out[x * channels + k] = frac == 0 ? p[k] : blend(p[k], p[k + channels], frac);
    }
  }
}

// Rows [row_begin, row_end), columns [col_begin, col_end), of a bilinear scale of a plane of
// `channels` interleaved samples per pixel: each destination row blends two source rows into `line`
// (only the samples those columns read), then each pixel two of its samples. A pixel's result depends
// only on its place, so a picture scaled in parts equals one scaled whole.
void scale_plane_rows(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width,
                      std::uint32_t src_height, std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width,
                      std::uint32_t dst_height, std::uint32_t channels, std::uint32_t row_begin, std::uint32_t row_end,
                      std::uint32_t col_begin, std::uint32_t col_end, ColumnTaps& taps, std::vector<std::uint8_t>& line) {
  if (src_width == 0 || src_height == 0 || dst_width == 0) return;
  col_end = std::min(col_end, dst_width);
  if (col_begin >= col_end) return;
  const std::uint32_t row_bytes = src_width * channels;
  make_columns(taps, dst_width, src_width, channels);
  line.resize(row_bytes);
  // The source samples the columns read: from the first one's left sample to the last one's right.
  const std::uint32_t from = std::uint32_t(taps.offsets[col_begin]);
  const std::uint32_t to = std::min(row_bytes, std::uint32_t(taps.offsets[col_end - 1]) + 2 * channels);
  for (std::uint32_t y = row_begin; y < row_end; ++y) {
    const Tap t = tap(y, dst_height, src_height);
    const std::uint8_t* a = src + std::size_t(t.left) * src_pitch;
    const std::uint8_t* in = a;
    if (t.frac != 0) {
      const std::uint8_t* b = a + src_pitch;
      std::uint32_t i = from + (kHasAvx2 ? blend_rows_avx2(a + from, b + from, t.frac, line.data() + from, to - from) : 0);
      for (; i < to; ++i) line[i] = blend(a[i], b[i], t.frac);
      in = line.data();
    }
    columns(in, taps, dst + std::size_t(y) * dst_pitch, col_begin, col_end, channels);
  }
}

}  // namespace

void scale_nv12_rows(const std::uint8_t* src_y, std::uint32_t src_y_pitch, const std::uint8_t* src_uv,
                     std::uint32_t src_uv_pitch, std::uint32_t src_width, std::uint32_t src_height,
                     std::uint8_t* dst_y, std::uint32_t dst_y_pitch, std::uint8_t* dst_uv, std::uint32_t dst_uv_pitch,
                     std::uint32_t dst_width, std::uint32_t dst_height, std::uint32_t row_begin, std::uint32_t row_end,
                     std::uint32_t col_begin, std::uint32_t col_end) {
  thread_local ColumnTaps luma_taps, chroma_taps;
  thread_local std::vector<std::uint8_t> line;
  row_end = std::min(row_end, dst_height);
  row_begin &= ~1u;
  col_end = std::min(col_end, dst_width);
  col_begin &= ~1u;
  if (row_begin >= row_end || col_begin >= col_end) return;
  scale_plane_rows(src_y, src_y_pitch, src_width, src_height, dst_y, dst_y_pitch, dst_width, dst_height, 1, row_begin,
                   row_end, col_begin, col_end, luma_taps, line);
  scale_plane_rows(src_uv, src_uv_pitch, (src_width + 1) / 2, (src_height + 1) / 2, dst_uv, dst_uv_pitch,
                   (dst_width + 1) / 2, (dst_height + 1) / 2, 2, row_begin / 2, (row_end + 1) / 2, col_begin / 2,
                   (col_end + 1) / 2, chroma_taps, line);
}

SourceRows scale_rows_read(std::uint32_t dst_row, std::uint32_t dst_rows, std::uint32_t src_rows) {
  if (dst_rows == 0 || src_rows == 0) return {};
  const Tap t = tap(dst_row, dst_rows, src_rows);
  return {t.left, t.frac == 0 ? t.left : t.left + 1};
}

void scale_nv12(const std::uint8_t* src_y, std::uint32_t src_y_pitch, const std::uint8_t* src_uv,
                std::uint32_t src_uv_pitch, std::uint32_t src_width, std::uint32_t src_height, std::uint8_t* dst_y,
                std::uint32_t dst_y_pitch, std::uint8_t* dst_uv, std::uint32_t dst_uv_pitch, std::uint32_t dst_width,
                std::uint32_t dst_height) {
  scale_nv12_rows(src_y, src_y_pitch, src_uv, src_uv_pitch, src_width, src_height, dst_y, dst_y_pitch, dst_uv,
                  dst_uv_pitch, dst_width, dst_height, 0, dst_height);
}

}  // namespace media
