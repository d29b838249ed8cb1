/*
 * Decides whether a service address may be used, before a device token is sent to it.
 * check_service_url() cuts the address into scheme, host and port and tests each, allowing plain
 * HTTP for loopback hosts alone. use_settings_service_url() carries the address from the settings
 * to the account service and runs the same check.
 */
#include "app_core/service_url.hpp"

#include <string>

#include "app_core/services.hpp"
#include "base/debug_text.hpp"
#include "jsonio/utf8.hpp"
#include "store/store.hpp"

namespace app_core {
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name (letters, digits, '-' and '.') or a bracketed IPv6 address.
bool is_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    }
    return true;
  }
  if (host.front() == '.' || host.front() == '-') return false;
  for (const char c : host) {
    if (!(is_alnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

bool is_port(std::string_view port) {
  // At most five digits keep value at 99999 or less, so the sum cannot overflow before the range
  // test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

base::Status not_an_address(std::string_view url, std::string_view why) {
  return base::invalid_input(base::debug_quoted(url) + " is not a service address: " + std::string(why) +
                             ". Enter one such as https://signal.example.com or http://127.0.0.1:8787.");
}

}  // namespace

base::Status check_service_url(std::string_view url) {
  const std::string trimmed(utf8::trim(url));
  // An empty address passes, since it means that no service is set; callers that need one test for
  // that themselves.
  if (trimmed.empty()) return {};
  for (const char c : trimmed) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and count as
    // blanks.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return not_an_address(trimmed, "it holds a blank");
  }
  const std::string lower = utf8::to_ascii_lower(trimmed);
  std::size_t start = 0;
  bool plain = false;
  if (lower.starts_with("https://")) {
    start = 8;
  } else if (lower.starts_with("http://")) {
    start = 7;
    plain = true;
  } else {
    // Without a scheme every client picks its own (a WebSocket client plain ws://, curl http://), and
    // the device token would cross the network in clear.
    return not_an_address(trimmed, "it must begin with https:// (http:// only for this machine)");
  }
  // With no path, query or fragment the count becomes huge and substr() takes all that is left.
  std::string authority = trimmed.substr(start, trimmed.find_first_of("/?#", start) - start);
  // Anything up to the last '@' is user information, not the host. Dropping it makes the loopback
  // test judge the machine really addressed: a@b:8443 leaves host b and port 8443.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port;
  // An IPv6 address has colons of its own, so the port is sought after the bracket: [::1]:8787
  // gives host [::1] and port 8787. Without a closing bracket no colon is found and is_host()
  // refuses the whole.
  const auto colon = authority.starts_with("[") ? authority.find(':', authority.find(']')) : authority.find(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_port(port)) return not_an_address(trimmed, "its port is not a number from 1 to 65535");
  }
  if (!is_host(host)) return not_an_address(trimmed, "it names no host");
  if (plain && !is_loopback_host(host)) {
    return base::invalid_input("Plain http:// is only allowed for this machine (localhost); use an https:// address.");
  }
  return {};
}

base::Status use_settings_service_url(store::Store& store, AccountService& account) {
  const std::string url = store.settings().signaling_base_url;
  account.set_base_url(url);
  // Empty is an error here, unlike in check_service_url(), because an account call cannot do
  // without a service.
  if (utf8::trim(url).empty()) return base::state_error(std::string(kNoAccountService));
  return check_service_url(url);
}

}  // namespace app_core
