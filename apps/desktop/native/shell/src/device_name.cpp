#include "shell/device_name.hpp"

#include <limits.h>
#include <unistd.h>

#include "jsonio/utf8.hpp"

namespace shell {

std::string device_name_from(std::string_view device_name, const std::optional<std::string>& host_name) {
  const std::string_view trimmed = utf8::trim(device_name);
  if (!trimmed.empty()) return std::string(trimmed);
  if (host_name && !host_name->empty() && utf8::valid(*host_name)) return *host_name;
  return "this-pc";
}

std::optional<std::string> machine_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // A name that fills the buffer may come back without its terminator: the last byte stays zero.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::string resolve_device_name(std::string_view device_name) {
  return device_name_from(device_name, machine_host_name());
}

}  // namespace shell
