/*
 * Drives JsonWriter through chained calls and compares the whole text, covering layout, string
 * escaping and number forms. The writer places commas and line breaks itself from the order of the
 * calls; the caller opens and closes each container.
 */
#include "jsonio/writer.hpp"

#include <gtest/gtest.h>

namespace jsonio {
namespace {

void sample(JsonWriter& w) {
  w.begin_object();
  w.key("id").string("a1");
  w.key("list").begin_array().u64(1).i64(-2).end_array();
  // Empty containers stay [] and {} in the pretty layout too, with no line break inside.
  w.key("empty").begin_array().end_array();
  w.key("none").begin_object().end_object();
  w.key("nested").begin_object().key("on").boolean(true).key("gone").null().end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  JsonWriter compact;
  sample(compact);
  EXPECT_EQ(compact.text(), R"({"id":"a1","list":[1,-2],"empty":[],"none":{},"nested":{"on":true,"gone":null}})");
  JsonWriter pretty(JsonWriter::Style::Pretty);
  sample(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n  \"id\": \"a1\",\n  \"list\": [\n    1,\n    -2\n  ],\n  \"empty\": [],\n  \"none\": {},\n"
            "  \"nested\": {\n    \"on\": true,\n    \"gone\": null\n  }\n}");
}

TEST(JsonWriter, EscapesControlsAndReplacesBytesThatAreNotUtf8) {
  // Explicit lengths keep the text after a NUL byte. The literal holding \xff is split because b
  // would otherwise be read as another hex digit. The two stray bytes each become one U+FFFD,
  // while 0x7f passes unescaped.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xe2\x80\xa8 \xf0\x9f\x98\x80 </script>", "\"\xe2\x80\xa8 \xf0\x9f\x98\x80 </script>\""},
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    JsonWriter w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out);
  }
}

// 0.0 / 0.0 is NaN, which JSON cannot express, so it is written as null.
TEST(JsonWriter, NumbersKeepAFractionAndNonFiniteBecomesNull) {
  JsonWriter w;
  w.begin_array().number(1.0).number(0.5).number(1e300).number(0.0 / 0.0).end_array();
  EXPECT_EQ(w.text(), "[1.0,0.5,1e+300,null]");
}

// The number forms the written texts rely on: 32-bit floats in their own shortest form, and whole
// values bare for the engine's snapshots.
TEST(JsonWriter, FloatFormsAndBareWholes) {
  struct Case {
    JsonWriter::Wholes wholes;
    const char* text;
  };
  const Case cases[] = {
      {JsonWriter::Wholes::Point, "[60.0,1e+05,0.1,123456.0,0.1,null,5,null]"},
      {JsonWriter::Wholes::Bare, "[60,1e+05,0.1,123456,0.1,null,5,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonWriter w(JsonWriter::Style::Compact, c.wholes);
    // 0.1f widened to double would print as 0.10000000149011612; number_f32 gives 0.1. The
    // exponent form 1e+05 gets no point in either mode, so Wholes changes just 60 and 123456.
    w.begin_array().number(60.0).number(100000.0).number(0.1).number_f32(123456.0f).number_f32(0.1f);
    w.optional_f32(std::nullopt).optional_u64(5).optional_u64(std::nullopt).end_array();
    EXPECT_EQ(w.text(), c.text);
  }
}

}  // namespace
}  // namespace jsonio
