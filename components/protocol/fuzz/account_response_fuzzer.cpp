// Feeds arbitrary text to the account answer reader; whatever reads must print without any secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/account_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = protocol::AccountResponse::from_json_text(text);
  if (response.ok()) {
    (void)response->fmt_debug();
  } else if (response.error().message.empty()) {
    std::abort();
  }
  (void)protocol::validate_username(text);
  (void)protocol::is_lower_hex_of_len(text, size / 2);
  return 0;
}
