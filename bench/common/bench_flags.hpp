// A bench's command line, read whole against its table of flags (base::read_flags) before anything
// starts: a flag it does not know, a missing value or a number it cannot read is refused with the
// bench's usage and exit status 2, where taking it for a default would run minutes of the wrong bench.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.hpp"

namespace bench {

inline constexpr int kExitUsage = 2;

// refuse() writes "<program>: <why>" and the usage to standard error and gives the exit status.
inline int refuse(const char* program, const std::string& why, std::string_view usage) {
  std::fprintf(stderr, "%s: %s\nusage: %.*s\n", program, why.c_str(), static_cast<int>(usage.size()), usage.data());
  return kExitUsage;
}

// The arguments after the program name.
inline std::vector<std::string_view> arguments_of(int argc, char** argv) {
  return std::vector<std::string_view>(argv + 1, argv + argc);
}

// BenchFlags holds the flags of a command line that read_flags() took; the last of a flag wins.
class BenchFlags {
 public:
  // read() takes `argv` whole, or gives the refusal's text.
  static base::Result<BenchFlags> read(int argc, char** argv, std::span<const base::FlagSpec> specs) {
    BenchFlags flags;
    ORV_ASSIGN_OR_RETURN(flags.values_, base::read_flags(arguments_of(argc, argv), specs));
    return flags;
  }

  std::string value(std::string_view name, std::string_view fallback) const {
    return std::string(base::last_value(values_, name).value_or(fallback));
  }

  // count() reads `name` as a whole number from `min` to `max` (the fallback when it is not given).
  base::Result<std::uint64_t> count(std::string_view name, std::uint64_t fallback, std::uint64_t min,
                                    std::uint64_t max) const {
    const auto text = base::last_value(values_, name);
    if (!text) return fallback;
    auto n = base::parse_u64(*text);
    if (!n.ok()) return base::invalid_input(std::string(name) + ": " + n.error().message);
    if (*n < min || *n > max) {
      return base::invalid_input(std::string(name) + ": " + std::to_string(*n) + " is not from " + std::to_string(min) +
                                 " to " + std::to_string(max));
    }
    return *n;
  }

 private:
  std::vector<base::FlagValue> values_;  // views into argv and the table, which outlive the bench
};

}  // namespace bench
