// Sender and receiver reports, SDES and BYE (RFC 3550 sections 6.4 to 6.6).
#include <algorithm>

#include "byte_io.hpp"
#include "rtcp_codec.hpp"

namespace rtc::rtcp::detail {
namespace {

using rtc::detail::Reader;
// The count field of an RTCP header has five bits, so 31 is the most it can announce.
constexpr std::size_t kMaxBlocks = 31;

// Appends `count` blocks of 24 bytes each to `out`, reading the fields in wire order. On a short
// body it fails, and the blocks read before that stay in `out`.
base::Status parse_blocks(Reader& r, std::uint8_t count, std::vector<ReceptionReport>& out) {
  for (std::uint8_t i = 0; i < count; ++i) {
    ReceptionReport b;
    std::uint8_t fraction = 0;
    std::uint32_t lost = 0;
    if (!r.u32(b.ssrc) || !r.u8(fraction) || !r.u24(lost) || !r.u32(b.last_sequence_number) || !r.u32(b.jitter) ||
        !r.u32(b.last_sender_report) || !r.u32(b.delay)) {
      return base::invalid_input("rtcp: truncated report block");
    }
    b.fraction_lost = fraction;
    // Sign-extend the 24-bit cumulative loss.
    b.total_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
    out.push_back(b);
  }
  return {};
}

// Returns the number of blocks really written, which can be lower than blocks.size(). The header
// count has to be this value, or a reader would take blocks for profile extensions or the reverse.
std::uint8_t write_blocks(const std::vector<ReceptionReport>& blocks, base::Bytes& out) {
  using namespace rtc::detail;
  const std::size_t n = std::min(blocks.size(), kMaxBlocks);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = blocks[i];
    put_u32(out, b.ssrc);
    put_u8(out, b.fraction_lost);
    // Clamping comes before masking, so an out-of-range total sticks at the nearest limit instead
    // of changing sign. A total of -1 is written as 0xFFFFFF, which parse_blocks extends back to
    // -1.
    const std::int32_t lost = std::clamp<std::int32_t>(b.total_lost, -0x800000, 0x7FFFFF);
    put_u24(out, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
    put_u32(out, b.last_sequence_number);
    put_u32(out, b.jitter);
    put_u32(out, b.last_sender_report);
    put_u32(out, b.delay);
  }
  return static_cast<std::uint8_t>(n);
}

}  // namespace

base::Status parse(std::uint8_t count, base::ByteView body, SenderReport& out) {
  Reader r(body);
  if (!r.u32(out.ssrc) || !r.u64(out.ntp_time) || !r.u32(out.rtp_time) || !r.u32(out.packet_count) ||
      !r.u32(out.octet_count)) {
    return base::invalid_input("rtcp: truncated sender report");
  }
  ORV_TRY(parse_blocks(r, count, out.reports));
  // Nothing in the body marks where the report blocks end except `count`, so whatever follows them
  // is kept as profile extensions, to be written back unchanged.
  base::ByteView rest = r.rest();
  out.profile_extensions.assign(rest.begin(), rest.end());
  return {};
}

base::Status parse(std::uint8_t count, base::ByteView body, ReceiverReport& out) {
  Reader r(body);
  if (!r.u32(out.ssrc)) return base::invalid_input("rtcp: truncated receiver report");
  ORV_TRY(parse_blocks(r, count, out.reports));
  base::ByteView rest = r.rest();
  out.profile_extensions.assign(rest.begin(), rest.end());
  return {};
}

// Reads `count` chunks, each an SSRC followed by type, length and text items until an item of type
// 0. Chunks are appended, so `out` should start empty.
base::Status parse(std::uint8_t count, base::ByteView body, SourceDescription& out) {
  Reader r(body);
  for (std::uint8_t i = 0; i < count; ++i) {
    SdesChunk chunk;
    if (!r.u32(chunk.source)) return base::invalid_input("rtcp: truncated sdes chunk");
    for (;;) {
      std::uint8_t type = 0;
      if (!r.u8(type)) return base::invalid_input("rtcp: sdes chunk without an end item");
      // Position counts from the start of the body. With an SSRC and the item "abc", the end item
      // is the tenth byte and two more are skipped to reach 12. If it already ends on a boundary,
      // nothing is skipped.
      if (type == 0) {
        // The end item is followed by null bytes up to the next 32-bit boundary.
        while (r.position() % 4 != 0) {
          if (!r.skip(1)) return base::invalid_input("rtcp: sdes chunk not padded to 32 bits");
        }
        break;
      }
      std::uint8_t len = 0;
      base::ByteView text;
      if (!r.u8(len) || !r.bytes(len, text)) return base::invalid_input("rtcp: truncated sdes item");
      chunk.items.push_back(SdesItem{type, std::string(base::as_text(text))});
    }
    out.chunks.push_back(std::move(chunk));
  }
  return {};
}

base::Status parse(std::uint8_t count, base::ByteView body, Goodbye& out) {
  Reader r(body);
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint32_t s = 0;
    if (!r.u32(s)) return base::invalid_input("rtcp: truncated bye source list");
    out.sources.push_back(s);
  }
  std::uint8_t len = 0;
  // The reason is optional, so a body that ends after the sources is valid. Once a length byte is
  // present, the whole text has to follow.
  if (r.u8(len)) {
    base::ByteView text;
    if (!r.bytes(len, text)) return base::invalid_input("rtcp: truncated bye reason");
    out.reason.assign(base::as_text(text));
  }
  return {};
}

std::uint8_t write(const SenderReport& p, base::Bytes& out) {
  using namespace rtc::detail;
  put_u32(out, p.ssrc);
  put_u64(out, p.ntp_time);
  put_u32(out, p.rtp_time);
  put_u32(out, p.packet_count);
  put_u32(out, p.octet_count);
  // The blocks go before the extensions because parse separates the two by the returned count.
  const std::uint8_t n = write_blocks(p.reports, out);
  put_bytes(out, p.profile_extensions);
  return n;
}

std::uint8_t write(const ReceiverReport& p, base::Bytes& out) {
  using namespace rtc::detail;
  put_u32(out, p.ssrc);
  const std::uint8_t n = write_blocks(p.reports, out);
  put_bytes(out, p.profile_extensions);
  return n;
}

std::uint8_t write(const SourceDescription& p, base::Bytes& out) {
  using namespace rtc::detail;
  // Chunks beyond the 31 that the count can express are dropped.
  const std::size_t n = std::min<std::size_t>(p.chunks.size(), kMaxBlocks);
  // `out` may already hold earlier bytes, so alignment is measured from the start of this body,
  // just as parse measures its position.
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    put_u32(out, p.chunks[i].source);
    for (const auto& item : p.chunks[i].items) {
      if (item.type == 0) continue;  // type 0 is the end marker, never an item
      // The length field is one byte, so longer text is cut to 255 bytes.
      const std::size_t len = std::min<std::size_t>(item.text.size(), 255);
      put_u8(out, item.type);
      put_u8(out, static_cast<std::uint8_t>(len));
      put_bytes(out, base::as_bytes(std::string_view(item.text).substr(0, len)));
    }
    // The end item is needed even when the items already fill whole words: an SSRC and a two-byte
    // text make 8 bytes, and the chunk then gets four zeros.
    put_u8(out, 0);
    while ((out.size() - start) % 4 != 0) out.push_back(0);
  }
  return static_cast<std::uint8_t>(n);
}

std::uint8_t write(const Goodbye& p, base::Bytes& out) {
  using namespace rtc::detail;
  const std::size_t n = std::min<std::size_t>(p.sources.size(), kMaxBlocks);
  for (std::size_t i = 0; i < n; ++i) put_u32(out, p.sources[i]);
  // An empty reason gets no length byte at all; parse reads that absence as an empty reason.
  if (!p.reason.empty()) {
    const std::size_t len = std::min<std::size_t>(p.reason.size(), 255);
    put_u8(out, static_cast<std::uint8_t>(len));
    put_bytes(out, base::as_bytes(std::string_view(p.reason).substr(0, len)));
  }
  return static_cast<std::uint8_t>(n);
}

}  // namespace rtc::rtcp::detail
