/*
 * Exercises the text reader by parsing a small record from whole documents and comparing the
 * fields, or the exact error message with its line and column. Most cases go through
 * `parse_probe`, which opens a document and hands its reader to `read_probe`, whose field table
 * drives `read_record`. The last test calls the functions that word values and record lengths
 * directly.
 */
#include "jsonio/text_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonio {
namespace {

// A small record with one field of each kind: a text, a u16, a boolean with a default.
struct Probe {
  std::string a;
  std::uint16_t n = 0;
  // Starts as true while the default set below is false, so a case that leaves `b` out shows
  // whether the default callback ran.
  bool b = true;
};

base::Status read_probe(TextReader& r, Probe& out) {
  // The third entry of a field supplies its default. It is empty for `a` and `n`, which makes them
  // required. The order of entries is also the order of the array form, and the callbacks write
  // through `out` while the record is read.
  const TextField fields[] = {
      {"a", [&](TextReader& x) { return read_text(x, out.a); }, {}},
      {"n", [&](TextReader& x) { return read_u16(x, out.n); }, {}},
      {"b", [&](TextReader& x) { return read_bool(x, out.b); }, [&] { out.b = false; }},
  };
  return read_record(r, "Probe", fields);
}

base::Result<Probe> parse_probe(std::string_view text) {
  Probe p;
  // `p` is filled by reference and returned only when the whole document, including what follows
  // the record, was accepted.
  ORV_TRY(read_document(text, [&](TextReader& r) { return read_probe(r, p); }));
  return p;
}

TEST(TextReader, ReadsBothFormsAndSkipsUnknownKeys) {
  struct Case {
    std::string text;
    std::string a;
    std::uint16_t n;
    bool b;
  } cases[] = {
      {R"({"a":"x","n":1})", "x", 1, false},
      {R"({"n":7,"b":true,"a":""})", "", 7, true},
      {"\n\t {\"a\" : \"y\" , \"n\" : 65535 }\r\n ", "y", 65535, false},
      {R"({"a":"x","n":1,"z":{"deep":[1,-2,3.5e2,{"q":null}],"t":true}})", "x", 1, false},
      {R"(["x",1])", "x", 1, false},
      {R"(["x",1,true])", "x", 1, true},
      {R"({"a":"\u00e9\ud83d\ude00\n\/","n":-0})", "\xc3\xa9\xf0\x9f\x98\x80\n/", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_probe(c.text);
    // Stops the test here on failure, because the lines below read the parsed value.
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->a, c.a);
    EXPECT_EQ(p->n, c.n);
    EXPECT_EQ(p->b, c.b);
  }
}

// Columns count the bytes consumed. In {"a":null,"n":1} the null fills bytes 6 to 9, so its type
// error is at column 9, while {"a":[1],"n":1} stops at 5, before the list is entered. A repeated
// `a` is refused at column 12, right after the key and before its value. 18446744073709551616 is
// 2^64, one more than a u64 holds, so it is read as floating point and fails by type; 1e400
// exceeds a double and fails as a number.
TEST(TextReader, RefusesWithTheTextAndThePlaceWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":"x","n":1} x)", "trailing characters at line 1 column 17"},
      {R"({"a":"x","n":1}{})", "trailing characters at line 1 column 16"},
      {R"({"a":"x","n":1,})", "trailing comma at line 1 column 16"},
      {R"({"a":"x","a":"y","n":1})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x"})", "missing field `n` at line 1 column 9"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a":null,"n":1})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":"x","n":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 18"},
      {R"({"a":"x","n":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 15"},
      {R"({"a":"x","n":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 16"},
      {R"({"a":"x","n":1e0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 16"},
      {R"({"a":"x","n":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 16"},
      {R"({"a":"x","n":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 33"},
      {R"({"a":"x","n":1,"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"a":"x","n":1,"b":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"a":[1],"n":1})", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"(["x"])", "invalid length 1, expected struct Probe with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Probe with 3 elements at line 1 column 2"},
      {R"(["x",1,true,2])", "trailing characters at line 1 column 13"},
      {R"(["x",1,true,])", "trailing comma at line 1 column 13"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4"},
      {R"({"a":"x","n":1,"z":[1,})", "expected value at line 1 column 23"},
      {"{\n  \"a\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 8"},
      {"{\"a\":\"x\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"a":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"a":"\ud800"})", "unexpected end of hex escape at line 1 column 12"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"a":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,"a":"x"})", "key must be a string at line 1 column 2"},
      {R"({"a":"x" "n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a":"x","n":1,"z":[1 2]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"a":"x","n":01})", "invalid number at line 1 column 15"},
      {R"({"a":"x","n":1.})", "invalid number at line 1 column 16"},
      {R"({"a":"x","n":-})", "invalid number at line 1 column 15"},
      {R"({"a":"x","n":1e400})", "number out of range at line 1 column 18"},
      {R"({"a":"x","n":.5})", "expected value at line 1 column 14"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {"\xEF\xBB\xBF{\"a\":\"x\",\"n\":1}", "expected value at line 1 column 1"},
      {R"({"a":"x","n":1} // note)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_probe(c.text);
    ASSERT_FALSE(p.ok());
    // Compares the entire message, so a change of wording or of the stopping place in the reader
    // shows up here.
    EXPECT_EQ(p.error().message, c.error);
  }
}

// The arrays sit under the unknown key `z`, so this follows the path that skips values. With the
// record as level 1, 127 arrays reach exactly 128 levels and pass, and one more fails.
TEST(TextReader, NestingIsLimitedTo128LevelsWhetherReadOrSkipped) {
  const auto nested = [](int levels) {
    // `nested(2)` gives `[[]]`: balanced text, so that depth is the only reason to refuse it.
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The record itself is one level.
  EXPECT_TRUE(parse_probe(R"({"a":"x","n":1,"z":)" + nested(127) + "}").ok());
  auto deep = parse_probe(R"({"a":"x","n":1,"z":)" + nested(128) + "}");
  ASSERT_FALSE(deep.ok());
  // The text before the arrays is 19 bytes long and the 128th `[` is the one refused: 19 + 128 =
  // 147.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 147");
  // A very deep text fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse_probe(R"({"a":"x","n":1,"z":)" + nested(200000) + "}").ok());
}

// Floats are spelled out without an exponent, and whole ones keep a `.0`, so that a message shows
// 5.0 as floating point and not as an integer.
TEST(TextReader, FoundTextsDescribeValues) {
  struct Case {
    double value;
    const char* text;
  } floats[] = {
      {5.0, "5.0"}, {0.25, "0.25"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"}, {0.1, "0.1"}, {123456.789, "123456.789"}, {0.0, "0.0"},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float(c.value), c.text);
  }
  EXPECT_EQ(describe_string("a\"b\\c\n\x1b"), "string \"a\\\"b\\\\c\\n\\u{1b}\"");
  // The count decides between "element" and "elements", so both forms are checked.
  EXPECT_EQ(record_len_what("ConnectArgs", 1), "struct ConnectArgs with 1 element");
  EXPECT_EQ(record_len_what("ChatSendArgs", 3), "struct ChatSendArgs with 3 elements");
}

}  // namespace
}  // namespace jsonio
