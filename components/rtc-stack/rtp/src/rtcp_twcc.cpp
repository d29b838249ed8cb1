// Transport-wide congestion-control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01
// section 3.1): packet status chunks, then one receive delta per received packet.
#include <algorithm>

#include "byte_io.hpp"
#include "rtcp_codec.hpp"

namespace rtc::rtcp::detail {
namespace {

using rtc::detail::Reader;

// The values are the symbols as they stand on the wire. The test for a one-bit vector in write
// also relies on the first two being 0 and 1.
enum Symbol : std::uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };

// Chooses the width of the delta: 0 to 255 fits one unsigned byte, while 300 or -4 needs the
// signed two-byte form.
Symbol symbol_of(const TwccStatus& s) {
  if (!s.received) return kNotReceived;
  return (s.delta >= 0 && s.delta <= 255) ? kSmallDelta : kLargeDelta;
}

// The symbols of one packet status chunk, appended up to `count` symbols in all: a run-length
// chunk, or a status vector of fourteen one-bit or seven two-bit symbols.
base::Status expand_chunk(std::uint16_t chunk, std::size_t count, std::vector<std::uint8_t>& symbols) {
  if ((chunk & 0x8000) == 0) {
    const auto symbol = static_cast<std::uint8_t>((chunk >> 13) & 0x03);
    if (symbol == 3) return base::invalid_input("rtcp: reserved transport-wide status symbol");
    // The low 13 bits hold the run length. The subtraction requires symbols.size() <= count, which
    // the loop in parse guarantees. A run reaching past `count` is cut there.
    symbols.insert(symbols.end(), std::min<std::size_t>(chunk & 0x1FFF, count - symbols.size()), symbol);
  } else if ((chunk & 0x4000) == 0) {
    // The first packet is in the highest bit. A one-bit symbol can express just "not received" or
    // "small delta".
    for (int i = 13; i >= 0 && symbols.size() < count; --i) {
      symbols.push_back(static_cast<std::uint8_t>((chunk >> i) & 0x01));
    }
  } else {
    // Symbols go from high bits to low: 0xD200 holds 1, 0, 2 and then zeros, which are ignored
    // once `count` symbols exist.
    for (int i = 6; i >= 0 && symbols.size() < count; --i) {
      const auto symbol = static_cast<std::uint8_t>((chunk >> (2 * i)) & 0x03);
      if (symbol == 3) return base::invalid_input("rtcp: reserved transport-wide status symbol");
      symbols.push_back(symbol);
    }
  }
  return {};
}

// One receive delta per received packet: a byte for a small delta, two for a large one.
base::Status read_deltas(Reader& r, const std::vector<std::uint8_t>& symbols, std::vector<TwccStatus>& packets) {
  packets.reserve(symbols.size());
  for (std::uint8_t symbol : symbols) {
    TwccStatus s;
    if (symbol == kSmallDelta) {
      std::uint8_t d = 0;
      if (!r.u8(d)) return base::invalid_input("rtcp: transport-wide feedback lacks receive deltas");
      s = {true, d};
    } else if (symbol == kLargeDelta) {
      std::uint16_t d = 0;
      if (!r.u16(d)) return base::invalid_input("rtcp: transport-wide feedback lacks receive deltas");
      // The cast restores the sign, so 0xFFFC becomes -4.
      s = {true, static_cast<std::int16_t>(d)};
    }
    // Packets not received are pushed too, without consuming a delta, because a packet's place in
    // the list gives its sequence number relative to the base.
    packets.push_back(s);
  }
  return {};
}

}  // namespace

base::Status parse(base::ByteView body, TransportLayerCc& out) {
  Reader r(body);
  std::uint16_t status_count = 0;
  std::uint32_t reference = 0;
  if (!r.u32(out.sender_ssrc) || !r.u32(out.media_ssrc) || !r.u16(out.base_sequence_number) || !r.u16(status_count) ||
      !r.u24(reference) || !r.u8(out.feedback_count)) {
    return base::invalid_input("rtcp: truncated transport-wide feedback");
  }
  out.reference_time = (reference & 0x800000) ? static_cast<std::int32_t>(reference | 0xFF000000u)
                                              : static_cast<std::int32_t>(reference);
  std::vector<std::uint8_t> symbols;
  // Each chunk takes 2 bytes of input, so a lying status count cannot make this allocate beyond it.
  symbols.reserve(std::min<std::size_t>(status_count, r.remaining() / 2 * 14));
  // Chunks have no count of their own; they end when enough symbols are known, and the deltas
  // begin right there. A run of length zero adds nothing but still uses two bytes, so the loop
  // ends on any input.
  while (symbols.size() < status_count) {
    std::uint16_t chunk = 0;
    if (!r.u16(chunk)) return base::invalid_input("rtcp: transport-wide feedback lacks status chunks");
    ORV_TRY(expand_chunk(chunk, status_count, symbols));
  }
  // Bytes after the last delta are not examined, so trailing zero padding is accepted.
  return read_deltas(r, symbols, out.packets);
}

std::uint8_t write(const TransportLayerCc& p, base::Bytes& out) {
  using namespace rtc::detail;
  // The status count is a 16-bit field; packets beyond 65535 are left out.
  const std::size_t n = std::min<std::size_t>(p.packets.size(), 0xFFFF);
  std::vector<std::uint8_t> symbols(n);
  for (std::size_t i = 0; i < n; ++i) symbols[i] = symbol_of(p.packets[i]);
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  put_u16(out, p.base_sequence_number);
  put_u16(out, static_cast<std::uint16_t>(n));
  // Limits the value to the signed 24-bit range and keeps its low 24 bits, so -3 is written as
  // 0xFFFFFD.
  put_u24(out, static_cast<std::uint32_t>(std::clamp(p.reference_time, -0x800000, 0x7FFFFF)) & 0xFFFFFF);
  put_u8(out, p.feedback_count);
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // Seven is what a two-bit vector holds, so from there on a run chunk covers at least as much.
    // A run of 9000 is split into 8191 and 809.
    if (run >= 7) {
      put_u16(out, static_cast<std::uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    const std::size_t take14 = std::min<std::size_t>(14, n - i);
    // If the next symbols, up to fourteen, include no large delta, the one-bit form covers twice
    // as many per chunk.
    if (std::all_of(symbols.begin() + static_cast<std::ptrdiff_t>(i),
                    symbols.begin() + static_cast<std::ptrdiff_t>(i + take14), [](std::uint8_t s) { return s <= 1; })) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < take14; ++k) chunk = static_cast<std::uint16_t>(chunk | symbols[i + k] << (13 - k));
      put_u16(out, chunk);
      i += take14;
    } else {
      // Can be less than 7 only at the end of the list; the unused low bits stay zero, and the
      // reader stops by the status count.
      const std::size_t take7 = std::min<std::size_t>(7, n - i);
      std::uint16_t chunk = 0xC000;
      for (std::size_t k = 0; k < take7; ++k) {
        chunk = static_cast<std::uint16_t>(chunk | symbols[i + k] << (2 * (6 - k)));
      }
      put_u16(out, chunk);
      i += take7;
    }
  }
  // Deltas follow in a second pass, since they have to come after all chunks. The width is taken
  // from the same symbols, so the two always agree.
  for (std::size_t k = 0; k < n; ++k) {
    if (symbols[k] == kSmallDelta) put_u8(out, static_cast<std::uint8_t>(p.packets[k].delta));
    if (symbols[k] == kLargeDelta) {
      put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(p.packets[k].delta, -32768, 32767))));
    }
  }
  return kTwccFormat;
}

}  // namespace rtc::rtcp::detail
