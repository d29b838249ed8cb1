// Feeds arbitrary RTP packets from the peer to the video receive path: the frame assembler with its
// H.264 depacketizer and key-frame test. The input is a series of (u16 length, packet) records; the
// first byte chooses the frame-id extension id. A small access-unit cap makes the cap's path reachable;
// the repair wait runs out after some packets, so the give-up paths run too.
#include <cstddef>
#include <cstdint>

#include "frame_assembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t ext_id = data[0] % 16;
  transport::FrameAssembler assembler(64 * 1024);
  base::Instant now{};
  std::size_t offset = 1;
  while (offset + 2 <= size) {
    const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
    offset += 2;
    const std::size_t take = length < size - offset ? length : size - offset;
    auto packet = rtc::rtp::Packet::unmarshal(base::ByteView(data + offset, take));
    offset += take;
    if (!packet.ok()) continue;
    now += std::chrono::milliseconds(1);
    auto step = assembler.push(*packet, ext_id, now);
    auto later = assembler.handle_timeout(now + std::chrono::milliseconds(data[offset - 1] % 2 ? 600 : 0));
    step.frames.insert(step.frames.end(), later.frames.begin(), later.frames.end());
    for (const auto& frame : step.frames) {
      if (frame.data.size() > 64 * 1024) __builtin_trap();  // the cap holds
    }
  }
  return 0;
}
