#include "base/json_depth.hpp"

#include <string>

namespace base {

Status check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return invalid_input("json: nested deeper than " + std::to_string(max_depth) + " levels at offset " +
                               std::to_string(i));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // an unmatched bracket is the parser's to refuse
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace base
