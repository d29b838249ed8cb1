#include "shell/service_url.hpp"

#include <string>

#include "jsonio/utf8.hpp"

namespace shell {
namespace {

bool is_loopback_host(std::string host) {
  host = utf8::to_ascii_lower(host);
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // 127.a.b.c with three more decimal parts
  int parts = 2;  // "127" and the one being read
  bool digit_seen = false;
  for (std::size_t i = 4; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (!digit_seen) return false;
      ++parts;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digit_seen;
}

}  // namespace

base::Status check_service_url(std::string_view url) {
  const std::string trimmed(utf8::trim(url));
  const std::string lower = utf8::to_ascii_lower(trimmed);
  std::size_t start = 0;
  if (lower.starts_with("http://")) {
    start = 7;
  } else if (lower.starts_with("ws://")) {
    start = 5;
  } else {
    return {};
  }
  std::string authority = trimmed.substr(start, trimmed.find_first_of("/?#", start) - start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (authority.starts_with("[")) {
    // The brackets stay on an IPv6 host, since its own colons would mislead the port split.
    // Without a closing bracket npos + 1 is 0, which gives an empty host and a refusal.
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (is_loopback_host(host)) return {};
  return base::invalid_input("Plain http:// is only allowed for this machine (localhost); use an https:// address.");
}

}  // namespace shell
