/*
 * Checks, decodes, repairs and encodes UTF-8 text held in byte strings. One validator,
 * `sequence_at`, judges each non-ASCII sequence for the scan in `first_fault`, the repair in
 * `sanitize` and the decoding in `next_scalar`, so the three agree on what is well formed. It
 * reports failure as length 0 plus a `Fault`, whose missing `error_len` means that the text ended
 * inside a sequence. `scalar_count` and `trim` step through text with `next_scalar`, which moves
 * the caller's position forward on ill-formed input too.
 */
#include "jsonio/utf8.hpp"

namespace utf8 {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the sequence that lead byte `b` starts (2 to 4), or 0 when it starts none.
std::size_t sequence_width(unsigned char b) {
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b1` may follow lead byte `b` of a sequence of `width` bytes: the second byte's range
// also refuses overlong forms, surrogates and scalars past U+10FFFF (RFC 3629 section 4).
bool second_byte_ok(unsigned char b, unsigned char b1, std::size_t width) {
  if (width == 2) return is_cont(b1);
  if (width == 3) {
    // For example, E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell
    // the surrogate U+D800.
    return (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && is_cont(b1)) ||
           (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && is_cont(b1));
  }
  // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000.
  return (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && is_cont(b1)) ||
         (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
}

// Length of the scalar starting at `i` when it is valid, else 0; sets `fault` for the invalid case.
std::size_t sequence_at(std::string_view s, std::size_t i, std::optional<Fault>& fault) {
  // Needs `i < s.size()`, as the lead byte is read before any length check.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  const std::size_t n = s.size();
  if (b < 0x80) return 1;
  const std::size_t width = sequence_width(b);
  if (width == 0) {
    fault = Fault{i, 1};
    return 0;
  }
  if (i + 1 >= n) {
    fault = Fault{i, std::nullopt};
    return 0;
  }
  // Only the lead byte is at fault, so a caller resumes at the second byte, which may start a
  // sequence of its own: in E2 41 the `A` survives.
  if (!second_byte_ok(b, at(i + 1), width)) {
    fault = Fault{i, 1};
    return 0;
  }
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) {
      fault = Fault{i, std::nullopt};
      return 0;
    }
    if (!is_cont(at(i + k))) {
      // The `k` bytes before the bad one form the fault: E2 82 41 gives a length of 2, and
      // scanning resumes at 41.
      fault = Fault{i, k};
      return 0;
    }
  }
  return width;
}

}  // namespace

std::optional<Fault> first_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::optional<Fault> fault;
    const std::size_t len = sequence_at(bytes, i, fault);
    if (len == 0) return fault;
    i += len;
  }
  return std::nullopt;
}

std::string describe(const Fault& fault) {
  if (fault.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

// Each fault becomes one U+FFFD, so 61 E2 82 62 turns into 61 EF BF BD 62.
std::string sanitize(std::string_view bytes) {
  if (valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<Fault> fault;
    const std::size_t len = sequence_at(bytes, i, fault);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Without an `error_len` the rest of the text is one cut-off sequence, so it is skipped whole
    // and yields a single replacement.
    i += fault->error_len.value_or(bytes.size() - i);
  }
  return out;
}

// Counts each ill-formed byte separately: a lone E2 82 counts as 2 here, while `sanitize` makes
// one U+FFFD of it.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_scalar(text, pos);
  return n;
}

std::uint32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  const std::uint32_t b = at(pos);
  if (b < 0x80) {
    pos += 1;
    return b;
  }
  std::optional<Fault> fault;
  if (sequence_at(text, pos, fault) == 0) {  // not UTF-8: one byte stands for U+FFFD
    pos += 1;
    return 0xFFFD;
  }
  if (b < 0xE0) {
    // C3 A9 gives (3 << 6) | 0x29 = U+00E9. The reads past `pos` stay in range because
    // `sequence_at` has accepted the whole sequence.
    const std::uint32_t cp = ((b & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (b < 0xF0) {
    const std::uint32_t cp = ((b & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  const std::uint32_t cp =
      ((b & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) | (at(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

// Inverse of `next_scalar` for valid scalars. The range of `cp` is not checked, so the caller must
// pass no surrogate and nothing above U+10FFFF.
void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result views the storage of `text` and must not outlive it. Text that is all white space
// gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  // Runs forwards only, moving `end` past each scalar that is not white space: for " a b " `begin`
  // is 1 and `end` becomes 2, then 4.
  while (pos < text.size()) {
    const std::uint32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte sequences are 0x80 or above, so they never match and pass through
  // unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace utf8
