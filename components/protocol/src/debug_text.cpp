/*
 * Builds one-line diagnostic text, with Record collecting "name: value" pairs and the free
 * functions preparing values that must be escaped, hidden or reduced to a size.
 */
#include "debug_text.hpp"

#include "base/debug_text.hpp"
#include "base/redact.hpp"

namespace protocol::debug {

std::string quoted(std::string_view text) { return base::debug_quoted(text); }

std::string redacted() { return "\"" + std::string(base::kRedacted) + "\""; }

std::string byte_count(std::size_t n) { return "<" + std::to_string(n) + " bytes>"; }

Record& Record::field(std::string_view name, std::string_view value) {
  // any_ is still false for the first field, which therefore opens the brace; later fields add a
  // comma. Values go in as given, so callers quote text themselves.
  text_ += any_ ? ", " : " { ";
  text_ += name;
  text_ += ": ";
  text_ += value;
  any_ = true;
  return *this;
}

// Closes the brace on a copy, so the record itself stays open for more fields.
std::string Record::finish() const { return any_ ? text_ + " }" : text_; }

}  // namespace protocol::debug
