// Building blocks of the diagnostic prints ("Name { field: value, .. }").
#pragma once

#include <string>
#include <string_view>

namespace protocol::debug {

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// "<redacted>" in double quotes.
std::string redacted();

// "<N bytes>": the size of a value whose content is not printed (typed text, chat bodies, pixels).
std::string byte_count(std::size_t n);

// Builds "Name { a: 1, b: 2 }", or "Name" alone when no field is added.
class Record {
 public:
  explicit Record(std::string_view name) : text_(name) {}
  Record& field(std::string_view name, std::string_view value);
  std::string finish() const;

 private:
  std::string text_;
  bool any_ = false;
};

}  // namespace protocol::debug
