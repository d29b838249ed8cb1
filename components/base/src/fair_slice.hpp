// set_fair(): the thread `tid` under the ordinary scheduling policy with `nice` and a time slice of
// `slice_ns` (0: the kernel's default); false when the kernel refused it, and the caller then sets the
// nice value alone. Apart from favour.cpp because the kernel's scheduling attributes and the C
// library's scheduling header cannot be included together.
#pragma once

#include <cstdint>

namespace base {

bool set_fair(int tid, int nice, std::uint64_t slice_ns);

}  // namespace base
