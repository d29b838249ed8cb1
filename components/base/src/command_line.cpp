/*
 * Turns command-line arguments into flag values and numbers. One read_flags() matches the
 * arguments against the specs and hands each flag to a callback; the other builds on it to collect
 * them in order, for last_value() to search. Bad input comes back as an error result with a
 * message.
 */
#include "base/command_line.hpp"

#include <limits>
#include <optional>
#include <string>

namespace base {

// Stops at the first error, but flags already handed to `take` stay handled.
Status read_flags(std::span<const std::string_view> args, std::span<const FlagSpec> specs,
                  const std::function<Status(const FlagValue&)>& take) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const FlagSpec* known = nullptr;
    for (const auto& spec : specs) {
      if (spec.name == arg) known = &spec;
    }
    if (known == nullptr) return invalid_input("unknown flag " + std::string(arg));
    std::string_view value;
    if (known->takes_value) {
      if (i + 1 >= args.size()) return invalid_input("missing value for " + std::string(arg));
      // The next argument is the value whatever it looks like, even another flag's name.
      value = args[++i];
    }
    ORV_TRY(take(FlagValue{known->name, value}));
  }
  return {};
}

Result<std::vector<FlagValue>> read_flags(std::span<const std::string_view> args, std::span<const FlagSpec> specs) {
  std::vector<FlagValue> out;
  ORV_TRY(read_flags(args, specs, [&out](const FlagValue& flag) -> Status {
    out.push_back(flag);
    return {};
  }));
  return out;
}

std::optional<std::string_view> last_value(std::span<const FlagValue> flags, std::string_view name) {
  std::optional<std::string_view> value;
  for (const auto& flag : flags) {
    // No early exit, so a repeated flag's last value wins.
    if (flag.name == name) value = flag.value;
  }
  return value;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return invalid_input("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" has no digits: the same answer as any other bad character.
  if (text.empty()) return invalid_input("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid_input("invalid digit found in string");
    // The test below avoids wrapping: after 1844674407370955161, a digit 5 still fits, while 6
    // lowers the bound to 1844674407370955160 and counts as too large.
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keep checking the remaining characters: a bad digit after an overflow is still a bad digit.
    if (!too_large && value > (kMax - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return invalid_input("number too large to fit in target type");
  return value;
}

}  // namespace base
