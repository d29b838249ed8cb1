// Fuzzes DCEP parsing and the per-channel state machine with peer-controlled bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/datachannel/data_channel.hpp"
#include "rtc/datachannel/dcep.hpp"

using namespace rtc::datachannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto parsed = parse_dcep(input);
  if (parsed.ok()) {
    // What we read, we write back the same way.
    auto again = parse_dcep(encode(*parsed));
    if (!again.ok() || !(*again == *parsed)) std::abort();
  }
  // A peer's first message on a new stream, then the rest of the input as further messages.
  auto channel = DataChannel::accept(1, 50, input);
  if (!channel.ok()) return 0;
  for (std::size_t at = 0; at + 1 < size; at += 7) {
    const std::uint32_t ppid = 50 + data[at] % 8;
    const std::size_t length = std::min<std::size_t>(size - at - 1, data[at + 1]);
    channel->handle_message(ppid, input.subspan(at + 1, length)).ignore_error();  // errors are the point
    while (channel->poll_message()) {
    }
    while (channel->poll_outgoing()) {
    }
  }
  return 0;
}
