/*
 * Walks a JSON text with one forward index and hands out keys, elements and scalars as they are
 * met, building no tree. The structural calls share three pieces of state: the index, the count of
 * open containers, and one flag saying whether the innermost container is still at its start,
 * which decides if a comma is due. Callers peek() first, because the begin calls and read_string()
 * take their first byte unchecked; they then read one whole value between two calls of next_key()
 * or next_element() and close with the matching end call. The record readers drive this cycle from
 * a table of fields, and the field readers turn scalars into range-checked values or an error
 * naming what was found. Errors are passed straight up, and the reader is not rewound after one.
 */
#include "jsonio/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_text.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"

namespace jsonio {
namespace {

// The four bytes JSON allows between tokens. Other Unicode spaces are not skipped, so peek()
// reports them as Other.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- positions and errors ----------------------------------------------------------------------

TextReader::Position TextReader::position_of(std::size_t index) const {
  Position p{1, 0};
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// index_ is the number of bytes taken, so the position is that of the last one. Callers that blame
// a byte must step past it first.
base::Error TextReader::error_here(std::string_view text) const {
  const Position p = position_of(index_);
  return base::invalid_input(std::string(text) + " at line " + std::to_string(p.line) + " column " +
                             std::to_string(p.column));
}

// Blames the byte the reader stands before without taking it. At the end of the text the count is
// clamped, so the position is that of the last byte.
base::Error TextReader::error_at_next(std::string_view text) const {
  const Position p = position_of(std::min(text_.size(), index_ + 1));
  return base::invalid_input(std::string(text) + " at line " + std::to_string(p.line) + " column " +
                             std::to_string(p.column));
}

// ---- structure ---------------------------------------------------------------------------------

void TextReader::skip_space() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
}

// Decides from one byte, so 't' gives True even for "tree"; the wrong letters are found later by
// read_ident(). Apart from white space nothing is taken, so it may be called repeatedly.
TextReader::Next TextReader::peek() {
  skip_space();
  if (index_ >= text_.size()) return Next::End;
  switch (text_[index_]) {
    case '{': return Next::Object;
    case '[': return Next::Array;
    case '"': return Next::String;
    case 't': return Next::True;
    case 'f': return Next::False;
    case 'n': return Next::Null;
    case '-': return Next::Number;
    default: return is_digit(text_[index_]) ? Next::Number : Next::Other;
  }
}

// The depth is checked before any state changes, so with 128 containers open the next bracket is
// refused while still untaken. The bracket is not compared with anything here: the caller must
// have peeked the right kind.
base::Status TextReader::enter() {
  if (depth_ + 1 > kMaxDepth) return error_at_next("recursion limit exceeded");
  ++depth_;
  ++index_;  // the bracket
  first_in_container_ = true;
  return {};
}

base::Status TextReader::begin_object() {
  skip_space();
  return enter();
}

// The flag first_in_container_ separates the start of an object, where no comma may stand, from
// later calls, where one must. A key's value has to be read before the next call, or the leftover
// text is reported as a missing comma.
base::Result<std::optional<std::string>> TextReader::next_key() {
  skip_space();
  if (index_ >= text_.size()) return error_at_next("EOF while parsing an object");
  char c = text_[index_];
  if (c == '}') return std::optional<std::string>{};
  // In "{,", the comma is not accepted as a separator because the flag is still set; it falls
  // through to the key check and gives "key must be a string".
  if (c == ',' && !first_in_container_) {
    ++index_;
    skip_space();
  } else if (!first_in_container_) {
    return error_at_next("expected `,` or `}`");
  }
  first_in_container_ = false;
  if (index_ >= text_.size()) return error_at_next("EOF while parsing a value");
  c = text_[index_];
  if (c == '"') {
    ++index_;
    std::string key;
    ORV_TRY(read_string_into(key));
    return std::optional<std::string>(std::move(key));
  }
  // Reached with "}" just after a comma, as in {"a":1,}. A "}" without a comma before it has
  // already returned above.
  if (c == '}') return error_at_next("trailing comma");
  return error_at_next("key must be a string");
}

// Kept apart from next_key() so that read_member() can refuse a repeated field before its colon
// and value are read.
base::Status TextReader::take_colon() {
  skip_space();
  if (index_ >= text_.size()) return error_at_next("EOF while parsing an object");
  if (text_[index_] != ':') return error_at_next("expected `:`");
  ++index_;
  return {};
}

base::Status TextReader::end_object() {
  skip_space();
  if (index_ >= text_.size()) return error_at_next("EOF while parsing an object");
  const char c = text_[index_];
  if (c == '}') {
    ++index_;
    --depth_;
    // One flag serves all levels. The container that has just closed was itself a value of its
    // parent, so the parent is past its start and now needs a comma or its closing bracket.
    first_in_container_ = false;
    return {};
  }
  if (c == ',') return error_at_next("trailing comma");
  return error_at_next("trailing characters");
}

base::Status TextReader::begin_array() {
  skip_space();
  return enter();
}

// Looks at separators and not at the element itself. For "[1,,2]" the second call takes one comma
// and returns true before the other; the value reader then refuses that comma. A false result
// leaves "]" in place, so further calls return false again, which read_record_array() relies on.
base::Result<bool> TextReader::next_element() {
  skip_space();
  if (index_ >= text_.size()) return error_at_next("EOF while parsing a list");
  const char c = text_[index_];
  if (c == ']') return false;
  if (c == ',' && !first_in_container_) {
    ++index_;
    skip_space();
  } else if (!first_in_container_) {
    return error_at_next("expected `,` or `]`");
  }
  first_in_container_ = false;
  if (index_ >= text_.size()) return error_at_next("EOF while parsing a value");
  if (text_[index_] == ']') return error_at_next("trailing comma");
  return true;
}

base::Status TextReader::end_array() {
  skip_space();
  if (index_ >= text_.size()) return error_at_next("EOF while parsing a list");
  const char c = text_[index_];
  if (c == ']') {
    ++index_;
    --depth_;
    first_in_container_ = false;
    return {};
  }
  // Looks past the comma to tell "[1,]" from a surplus element. When a record of one field meets
  // "[1,2]", the comma is taken and the error points at the 2, column 4.
  if (c == ',') {
    ++index_;
    skip_space();
    if (index_ < text_.size() && text_[index_] == ']') return error_at_next("trailing comma");
  }
  return error_at_next("trailing characters");
}

base::Status TextReader::finish() {
  skip_space();
  if (index_ < text_.size()) return error_at_next("trailing characters");
  return {};
}

// ---- scalars -----------------------------------------------------------------------------------

base::Status TextReader::read_ident(std::string_view rest) {
  // The caller has taken the literal's first letter. Each byte is taken before it is compared, so
  // the error includes the wrong one: "nul]" fails at column 4. What follows the literal is not
  // looked at; the "x" of "nullx" is left for the next structural call or finish() to refuse.
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a value");
    const char c = text_[index_++];
    if (c != expected) return error_here("expected ident");
  }
  return {};
}

base::Status TextReader::read_hex4(std::uint32_t& out) {
  // With fewer than four bytes left the escape cannot be complete, so the index moves to the end
  // and the error gives the position of the text's last byte.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return error_here("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[index_++]);
    if (v < 0) return error_here("invalid escape");
    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, then 14 * 16 + 9 =
    // 233.
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return {};
}

base::Status TextReader::read_string_into(std::string& out) {
  // The opening quote has been taken.
  while (true) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      // The check runs once, on the decoded text, so bad bytes are reported at the closing quote
      // and not where they stand. Splitting at quotes and backslashes before the check is sound
      // because bytes of a multi-byte UTF-8 sequence are all 0x80 or above.
      if (!utf8::valid(out)) return error_here("invalid unicode code point");
      return {};
    }
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
    // compare below 0x20 and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++index_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++index_;
    if (c == '\\') {
      ORV_TRY(read_escape(out));
    } else {
      out.push_back(c);
    }
  }
}

base::Status TextReader::read_escape(std::string& out) {
  // The backslash has been taken.
  if (index_ >= text_.size()) return error_here("EOF while parsing a string");
  // The byte is taken before it is judged, so "invalid escape" points at the letter after the
  // backslash.
  switch (text_[index_++]) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': return read_unicode_escape(out);
    default: return error_here("invalid escape");
  }
}

base::Status TextReader::read_unicode_escape(std::string& out) {
  // "\u" has been taken; a leading surrogate must be followed by "\u" and its trailing one.
  std::uint32_t cp = 0;
  ORV_TRY(read_hex4(cp));
  // A trailing surrogate cannot begin a pair. Refusing it here, and an unpaired leading one below,
  // keeps utf8::append() to its precondition that it gets no surrogate.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (index_ >= text_.size() || text_[index_] != '\\') return error_here("unexpected end of hex escape");
    ++index_;
    if (index_ >= text_.size() || text_[index_] != 'u') return error_here("unexpected end of hex escape");
    ++index_;
    std::uint32_t low = 0;
    ORV_TRY(read_hex4(low));
    if (low < 0xDC00 || low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(out, cp);
  return {};
}

// Steps over one byte without testing it, so peek() must have returned String; on an empty text
// the index would pass the end.
base::Result<std::string> TextReader::read_string() {
  skip_space();
  ++index_;  // the opening quote
  std::string out;
  ORV_TRY(read_string_into(out));
  return out;
}

namespace {

// 2^63, the magnitude of the smallest int64_t, which is one more than the largest positive value
// can hold.
constexpr std::uint64_t kInt64MinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

// An integer's digits (after any minus sign) as Unsigned or Signed; nothing when it does not fit
// in 64 bits, since such an integer is read as floating point.
std::optional<Number> integer_number(std::string_view digits, bool negative) {
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  // Fails for magnitudes above 2^64-1: 18446744073709551615 still fits, 18446744073709551616 does
  // not. The digits are never empty, since scan_integer_part() has accepted at least one.
  if (ec != std::errc()) return std::nullopt;
  Number n;
  if (!negative) {
    n.kind = Number::Kind::Unsigned;
    n.u = magnitude;
    return n;
  }
  if (magnitude > kInt64MinMagnitude) return std::nullopt;
  n.kind = Number::Kind::Signed;
  // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the others
  // and is mapped to the minimum directly. "-0" comes out as Signed 0.
  n.i = magnitude == kInt64MinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  return n;
}

// A whole number's text as a double; nothing when it overflows. Underflow reads as zero of the
// number's sign.
std::optional<double> float_number(std::string_view text, bool negative) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  // from_chars uses the same code for a result too large and one too small and stores no usable
  // value for either. "1e400" returns nothing, "1e-400" gives 0.0 and "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    const bool overflow = e == std::string_view::npos || (e + 1 < text.size() && text[e + 1] != '-');
    if (overflow) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// The scan calls enforce JSON's grammar before any conversion, because from_chars is looser: it
// would accept "01", "1." or "inf". The conversions then work on slices already known to be well
// formed.
base::Result<Number> TextReader::read_number() {
  skip_space();
  const std::size_t start = index_;
  const bool negative = index_ < text_.size() && text_[index_] == '-';
  if (negative) ++index_;
  ORV_TRY(scan_integer_part());
  const std::size_t int_end = index_;
  ORV_ASSIGN_OR_RETURN(const bool has_fraction, scan_fraction());
  ORV_ASSIGN_OR_RETURN(const bool has_exponent, scan_exponent());
  if (!has_fraction && !has_exponent) {
    // The minus sign is left out because from_chars accepts none for an unsigned type; the sign
    // travels separately as `negative`.
    const std::size_t digits_start = negative ? start + 1 : start;
    // An integer too big for 64 bits falls through to the floating-point path, so
    // 18446744073709551616 becomes a Float although it has neither fraction nor exponent. "5.0"
    // skips this branch and stays a Float.
    if (auto n = integer_number(text_.substr(digits_start, int_end - digits_start), negative)) return *n;
  }
  const auto value = float_number(text_.substr(start, index_ - start), negative);
  if (!value) return error_here("number out of range");
  Number n;
  n.kind = Number::Kind::Float;
  n.f = *value;
  return n;
}

base::Status TextReader::scan_integer_part() {
  // Any minus sign has been taken. No leading zeros.
  if (index_ >= text_.size()) return error_here("EOF while parsing a value");
  const char lead = text_[index_++];
  if (lead == '0') {
    // "01" is refused at its second digit. After a lone zero any other byte is left to the
    // following scans or to the next structural call.
    if (index_ < text_.size() && is_digit(text_[index_])) return error_at_next("invalid number");
    return {};
  }
  if (!is_digit(lead)) return error_here("invalid number");
  skip_digits();
  return {};
}

base::Result<bool> TextReader::scan_fraction() {
  if (index_ >= text_.size() || text_[index_] != '.') return false;
  ++index_;
  if (index_ >= text_.size()) return error_at_next("EOF while parsing a value");
  // At least one digit must follow the point, so "1." and "1.e5" are refused. The bad byte has not
  // been taken, hence error_at_next().
  if (!is_digit(text_[index_])) return error_at_next("invalid number");
  skip_digits();
  return true;
}

base::Result<bool> TextReader::scan_exponent() {
  if (index_ >= text_.size() || (text_[index_] != 'e' && text_[index_] != 'E')) return false;
  ++index_;
  if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
  if (index_ >= text_.size()) return error_here("EOF while parsing a value");
  // Here the byte is taken before the test, hence error_here(); "1ex" is reported at column 3, the
  // place of the "x".
  if (!is_digit(text_[index_++])) return error_here("invalid number");
  skip_digits();
  return true;
}

void TextReader::skip_digits() {
  while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
}

// Uses the same readers as wanted values, so a skipped value must meet the same rules. Its
// recursion through skip_array() and skip_object() is bounded by the depth check in enter().
base::Status TextReader::skip_value() {
  switch (peek()) {
    case Next::End: return error_at_next("EOF while parsing a value");
    case Next::String: {
      auto text = read_string();
      if (!text) return std::move(text).error();
      return {};
    }
    // The number is converted and dropped, which means "1e400" is refused as out of range even
    // under a key nobody reads.
    case Next::Number: {
      auto number = read_number();
      if (!number) return std::move(number).error();
      return {};
    }
    case Next::True: ++index_; return read_ident("rue");
    case Next::False: ++index_; return read_ident("alse");
    case Next::Null: ++index_; return read_ident("ull");
    case Next::Array: return skip_array();
    case Next::Object: return skip_object();
    case Next::Other: break;
  }
  return error_at_next("expected value");
}

base::Status TextReader::skip_array() {
  ORV_TRY(begin_array());
  while (true) {
    ORV_ASSIGN_OR_RETURN(const bool more, next_element());
    if (!more) break;
    ORV_TRY(skip_value());
  }
  return end_array();
}

// Keys are read and dropped without comparing them, so a key repeated inside a skipped object is
// accepted.
base::Status TextReader::skip_object() {
  ORV_TRY(begin_object());
  while (true) {
    ORV_ASSIGN_OR_RETURN(auto key, next_key());
    if (!key) break;
    ORV_TRY(take_colon());
    ORV_TRY(skip_value());
  }
  return end_object();
}

// Consuming scalars puts the caller's error_here() at the scalar's end, while for "[" and "{" the
// position is that of the byte before the bracket. A malformed scalar, such as "nul" where a
// string is wanted, comes back as its syntax fault and not as a description.
base::Result<std::string> TextReader::describe_next() {
  switch (peek()) {
    case Next::End: return error_at_next("EOF while parsing a value");
    case Next::Null: ++index_; ORV_TRY(read_ident("ull")); return std::string("null");
    case Next::True: ++index_; ORV_TRY(read_ident("rue")); return std::string("boolean `true`");
    case Next::False: ++index_; ORV_TRY(read_ident("alse")); return std::string("boolean `false`");
    case Next::Number: {
      ORV_ASSIGN_OR_RETURN(const Number n, read_number());
      return describe_number(n);
    }
    case Next::String: {
      ORV_ASSIGN_OR_RETURN(const std::string s, read_string());
      return describe_string(s);
    }
    case Next::Array: return std::string("sequence");
    case Next::Object: return std::string("map");
    case Next::Other: break;
  }
  return error_at_next("expected value");
}

// ---- descriptions ------------------------------------------------------------------------------

std::string debug_quoted(std::string_view s) { return base::debug_quoted(s); }

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string format_float(double value) {
  // NaN and infinities have no exponent part, so they must leave before the text is split at 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // longest such text for a double is 24 characters, so the 64-byte buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and the decimal exponent of the first digit.
  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  const int point = exponent + 1;  // digits before the decimal point
  // Zero arrives as "0e+00". The minus sign of a negative zero is already in `out`, so it shows as
  // "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  // 0.00025 is "2.5e-04": digits "25", point -3, so three zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls among the digits: 12.5 is "1.25e+01", digits "125" and point 2, giving "12"
    // + "." + "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

std::string record_what(std::string_view name) { return "struct " + std::string(name); }

std::string record_len_what(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// ---- records -----------------------------------------------------------------------------------

namespace {

// Returns an error on both paths: the syntax fault met while describing the value, or else the
// type mismatch.
base::Status invalid_type_here(TextReader& reader, std::string_view what) {
  ORV_ASSIGN_OR_RETURN(const std::string found, reader.describe_next());
  return reader.error_here("invalid type: " + found + ", expected " + std::string(what));
}

// The index of the field called `key`, or fields.size() when the record has none.
std::size_t field_index(std::span<const TextField> fields, std::string_view key) {
  // Names are compared byte for byte, so case counts, and the first of two fields with the same
  // name would win.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].name == key) return k;
  }
  return fields.size();
}

// One member of a record object, the reader standing after its key: a field's value is read once,
// an unknown key's value is skipped.
base::Status read_member(TextReader& reader, std::span<const TextField> fields, const std::string& key,
                         std::vector<bool>& seen) {
  const std::size_t index = field_index(fields, key);
  // Unknown keys are not recorded in `seen`, so they may repeat.
  if (index == fields.size()) {
    ORV_TRY(reader.take_colon());
    return reader.skip_value();
  }
  if (seen[index]) {
    // Moves past white space after the key, so the reported column includes it. The second value
    // is not read, and the record keeps the first.
    reader.skip_space();
    return reader.error_here("duplicate field `" + key + "`");
  }
  ORV_TRY(reader.take_colon());
  // The callback must consume exactly one value; anything it leaves is reported by the next
  // next_key() as a missing separator.
  ORV_TRY(fields[index].read(reader));
  seen[index] = true;
  return {};
}

// After the closing brace: every field not seen takes its default, or the first required one is
// missing.
base::Status fill_unseen(const TextReader& reader, std::span<const TextField> fields, const std::vector<bool>& seen) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (seen[k]) continue;
    // Fields declared before the missing one have already taken their defaults by now, so a failed
    // read can leave the record partly filled.
    if (!fields[k].fill_default) return reader.error_here(missing_field(fields[k].name).message);
    fields[k].fill_default();
  }
  return {};
}

base::Status read_record_object(TextReader& reader, std::span<const TextField> fields) {
  ORV_TRY(reader.begin_object());
  std::vector<bool> seen(fields.size(), false);
  while (true) {
    ORV_ASSIGN_OR_RETURN(auto key, reader.next_key());
    if (!key) break;
    ORV_TRY(read_member(reader, fields, *key, seen));
  }
  // Closing first puts a missing-field error just after the brace, and lets a syntax fault
  // anywhere in the object be reported ahead of a missing field.
  ORV_TRY(reader.end_object());
  return fill_unseen(reader, fields, seen);
}

// By position: missing elements at the end take their defaults up to the first required field.
base::Status read_record_array(TextReader& reader, std::string_view name, std::span<const TextField> fields) {
  ORV_TRY(reader.begin_array());
  std::size_t present = 0;
  // After the array runs out the loop goes on, so that the remaining fields take their defaults in
  // order or the first required one stops it.
  for (const TextField& field : fields) {
    ORV_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (more) {
      ORV_TRY(field.read(reader));
      ++present;
    } else if (field.fill_default) {
      field.fill_default();
    } else {
      // The bracket is taken before the error is built, so the position includes it. With two
      // required fields, "[1]" gives "invalid length 1, expected struct {name} with 2 elements",
      // with the record's name filled in.
      ORV_TRY(reader.end_array());
      return reader.error_here("invalid length " + std::to_string(present) + ", expected " +
                               record_len_what(name, fields.size()));
    }
  }
  return reader.end_array();
}

}  // namespace

base::Status read_record(TextReader& reader, std::string_view name, std::span<const TextField> fields) {
  switch (reader.peek()) {
    case TextReader::Next::Object: return read_record_object(reader, fields);
    case TextReader::Next::Array: return read_record_array(reader, name, fields);
    default: return invalid_type_here(reader, record_what(name));
  }
}

base::Status read_document(std::string_view text, const std::function<base::Status(TextReader&)>& read) {
  TextReader reader(text);
  // Empty and all-white-space texts are refused here, before `read` is called, so a callback can
  // count on some byte being there.
  if (reader.peek() == TextReader::Next::End) return reader.error_at_next("EOF while parsing a value");
  ORV_TRY(read(reader));
  return reader.finish();
}

namespace {

// `out` is written on success and left alone on the error returns. The kind of number picks the
// wording: for u16, 70000 and -5 are invalid values, while 5.0 is an invalid type.
base::Status read_unsigned(TextReader& reader, std::uint64_t max, std::string_view what, std::uint64_t& out) {
  if (reader.peek() != TextReader::Next::Number) return invalid_type_here(reader, what);
  ORV_ASSIGN_OR_RETURN(const Number n, reader.read_number());
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= max) {
        out = n.u;
        return {};
      }
      break;
    case Number::Kind::Signed:
      if (n.i == 0) {  // "-0"
        out = 0;
        return {};
      }
      break;
    // An integer beyond 64 bits also lands here because read_number() made it a Float:
    // 18446744073709551616 for a u64 is reported as floating point `18446744073709552000.0`.
    case Number::Kind::Float:
      return reader.error_here("invalid type: " + describe_number(n) + ", expected " + std::string(what));
  }
  return reader.error_here("invalid value: " + describe_number(n) + ", expected " + std::string(what));
}

}  // namespace

base::Status read_text(TextReader& reader, std::string& out) {
  if (reader.peek() != TextReader::Next::String) return invalid_type_here(reader, "a string");
  ORV_ASSIGN_OR_RETURN(out, reader.read_string());
  return {};
}

base::Status read_bool(TextReader& reader, bool& out) {
  // The kind is checked before describe_next() is called, so a value of another type gets the
  // invalid-type error and only a literal reaches the comparison below.
  const auto next = reader.peek();
  if (next != TextReader::Next::True && next != TextReader::Next::False) return invalid_type_here(reader, "a boolean");
  // describe_next() reads the literal; its text tells which one it was.
  ORV_ASSIGN_OR_RETURN(const std::string found, reader.describe_next());
  out = found == "boolean `true`";
  return {};
}

base::Status read_u16(TextReader& reader, std::uint16_t& out) {
  std::uint64_t v = 0;
  ORV_TRY(read_unsigned(reader, 0xFFFF, "u16", v));
  // The bound passed to read_unsigned() makes this narrowing lossless; a bound wider than the
  // target type would silently cut high bits.
  out = static_cast<std::uint16_t>(v);
  return {};
}

base::Status read_u32(TextReader& reader, std::uint32_t& out) {
  std::uint64_t v = 0;
  ORV_TRY(read_unsigned(reader, 0xFFFFFFFFu, "u32", v));
  out = static_cast<std::uint32_t>(v);
  return {};
}

base::Status read_u64(TextReader& reader, std::uint64_t& out) {
  return read_unsigned(reader, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

// `element` runs as the array is walked, before the closing bracket is seen, so elements handled
// before a later fault have already had their effect. It must consume one whole value each time;
// an element left unread makes the next next_element() report "expected `,` or `]`".
base::Status read_sequence(TextReader& reader, const std::function<base::Status(TextReader&)>& element) {
  if (reader.peek() != TextReader::Next::Array) return invalid_type_here(reader, "a sequence");
  ORV_TRY(reader.begin_array());
  while (true) {
    ORV_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) break;
    ORV_TRY(element(reader));
  }
  return reader.end_array();
}

}  // namespace jsonio
