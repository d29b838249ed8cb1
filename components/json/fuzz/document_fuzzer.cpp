// Feeds arbitrary bytes to the strict text reader (through a record with every field kind) and to the
// value parser: neither may crash, hang or recurse without bound, and what the value parser accepts
// must come back unchanged through the writer and the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonio/text_reader.hpp"
#include "jsonio/value.hpp"

namespace {

struct Item {
  std::string text;
  std::uint64_t big = 0;
};

base::Status read_item(jsonio::TextReader& r, Item& item) {
  const jsonio::TextField fields[] = {
      {"text", [&](jsonio::TextReader& x) { return jsonio::read_text(x, item.text); }, {}},
      {"big", [&](jsonio::TextReader& x) { return jsonio::read_u64(x, item.big); }, [&] { item.big = 0; }},
  };
  return jsonio::read_record(r, "Item", fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint16_t small = 0;
  bool flag = false;
  const auto doc = jsonio::read_document(text, [&](jsonio::TextReader& r) {
    const jsonio::TextField fields[] = {
        {"small", [&](jsonio::TextReader& x) { return jsonio::read_u16(x, small); }, {}},
        {"flag", [&](jsonio::TextReader& x) { return jsonio::read_bool(x, flag); }, [&] { flag = false; }},
        {"items",
         [&](jsonio::TextReader& x) {
           return jsonio::read_sequence(x, [&](jsonio::TextReader& y) {
             Item item;
             return read_item(y, item);
           });
         },
         [] {}},
    };
    return jsonio::read_record(r, "Doc", fields);
  });
  doc.ignore_error();  // only crashes matter here
  auto value = jsonio::parse_value(text);
  if (value.ok()) {
    const std::string once = jsonio::compact_text(*value);
    auto again = jsonio::parse_value(once);
    if (!again.ok() || jsonio::compact_text(*again) != once) __builtin_trap();
  }
  return 0;
}
