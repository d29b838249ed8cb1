/*
 * Tests text against the strict form of a connection code, and brings typed input into that form
 * before testing it.
 */
#include "store/connection_code.hpp"

#include "jsonio/utf8.hpp"

namespace store {

bool is_connection_code(std::string_view code) {
  if (code.size() != 16) return false;
  for (const char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> read_connection_code(std::string_view typed) {
  // Typed " 0123456789ABCDEF " becomes "0123456789abcdef" and passes; is_connection_code() alone
  // would refuse it.
  std::string code = utf8::to_ascii_lower(utf8::trim(typed));
  if (code.empty()) return base::invalid_input("Enter a connection code.");
  if (!is_connection_code(code)) return base::invalid_input("Check the code: " + std::string(kConnectionCodeRule) + ".");
  return code;
}

}  // namespace store
