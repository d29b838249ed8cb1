#include "debug_text.hpp"

#include <cstdio>

#include "base/redact.hpp"

namespace protocol::debug {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string redacted() { return "\"" + std::string(base::kRedacted) + "\""; }

std::string byte_count(std::size_t n) { return "<" + std::to_string(n) + " bytes>"; }

Record& Record::field(std::string_view name, std::string_view value) {
  text_ += any_ ? ", " : " { ";
  text_ += name;
  text_ += ": ";
  text_ += value;
  any_ = true;
  return *this;
}

std::string Record::finish() const { return any_ ? text_ + " }" : text_; }

}  // namespace protocol::debug
