// Arbitrary bytes as settings.json and as the other stored documents: the readers must refuse or
// accept without crashing, and what they accept must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/app_settings.hpp"
#include "store/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = store::read_app_settings(text); s.ok()) {
    auto again = store::read_app_settings(store::pretty_settings_json(*s));
    if (!again.ok() || !(*again == *s)) __builtin_trap();
  }
  if (auto f = store::read_favorites_doc(text); f.ok()) {
    auto again = store::read_favorites_doc(store::pretty_json(*f));
    if (!again.ok() || !(*again == *f)) __builtin_trap();
  }
  store::read_roster_doc(text).ignore_error();
  store::read_pairings_doc(text).ignore_error();
  store::read_chat_doc(text).ignore_error();
  return 0;
}
