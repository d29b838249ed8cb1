#include "shell/device_name.hpp"

#include <cstdlib>

#include "jsonio/utf8.hpp"

namespace shell {

std::string resolve_device_name(std::string_view device_name) {
  const std::string_view trimmed = utf8::trim(device_name);
  if (!trimmed.empty()) return std::string(trimmed);
  if (const char* env = std::getenv("COMPUTERNAME"); env && utf8::valid(env)) return env;
  return "this-pc";
}

}  // namespace shell
