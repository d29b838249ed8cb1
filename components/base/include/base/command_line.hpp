// Long flags of a program's command line, and the unsigned numbers they carry.
//
// Each argument is compared whole and case-sensitively with the program's flag names: no short forms,
// no "--name=value", no abbreviations. A flag that takes a value takes the next argument whatever it
// looks like (a value may itself begin with "--"). Anything else is refused, so that a misspelt flag
// never runs the program with its defaults. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

struct FlagSpec {
  std::string_view name;  // "--seconds"
  bool takes_value = false;
};

// One flag as given: its name as in the table, and its value (empty for a flag without one). The
// views point into the arguments and the table.
struct FlagValue {
  std::string_view name;
  std::string_view value;
};

// read_flags() walks `args` (the arguments after the program name) and hands each flag to `take` in
// the order given, so that a caller that lets the last of a flag win simply overwrites. It stops at the
// first fault, its own ("unknown flag <argument>", "missing value for <flag>") or the one `take`
// returns; later arguments are not looked at.
Status read_flags(std::span<const std::string_view> args, std::span<const FlagSpec> specs,
                  const std::function<Status(const FlagValue&)>& take);

// This form returns the flags in the order given.
Result<std::vector<FlagValue>> read_flags(std::span<const std::string_view> args, std::span<const FlagSpec> specs);

// last_value() is the value of the last `name` among `flags`, or none.
std::optional<std::string_view> last_value(std::span<const FlagValue> flags, std::string_view name);

// parse_u64() reads an optional "+" and one or more decimal digits, nothing else. Errors: "cannot
// parse integer from empty string", "invalid digit found in string" (also a lone "+" and any sign
// but one leading "+"), "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace base
