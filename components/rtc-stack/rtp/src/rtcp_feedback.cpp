// Generic NACK (RFC 4585 section 6.2.1), PLI (section 6.3.1), FIR (RFC 5104 section 4.3.1) and
// RFC 8888 congestion-control feedback.
#include "byte_io.hpp"
#include "rtcp_codec.hpp"

namespace rtc::rtcp {

// Expands every item to its packet_id followed by the numbers whose bits are set, where bit i
// stands for packet_id + i + 1. An item {100, 5} has bits 0 and 2 set and gives 100, 101 and 103.
// The cast wraps the sum at 16 bits, so 65534 with bit 1 set gives 0.
std::vector<std::uint16_t> TransportLayerNack::sequence_numbers() const {
  std::vector<std::uint16_t> out;
  for (const auto& pair : nacks) {
    out.push_back(pair.packet_id);
    for (int i = 0; i < 16; ++i) {
      if (pair.lost_bitmask & (1u << i)) out.push_back(static_cast<std::uint16_t>(pair.packet_id + i + 1));
    }
  }
  return out;
}

// Compares each number with the last item alone, so ascending order, counted modulo 65536, packs
// best. Numbers out of order are still kept but open further items. Empty input gives an empty
// list.
std::vector<NackPair> TransportLayerNack::pairs_from(std::span<const std::uint16_t> sequence_numbers) {
  std::vector<NackPair> out;
  for (std::uint16_t seq : sequence_numbers) {
    if (!out.empty()) {
      // The cast makes the distance wrap: 14 after 65534 gives 16, the last bit of the mask, while
      // 15 gives 17 and opens a new item. A step backwards becomes a large offset and also opens
      // one.
      const auto offset = static_cast<std::uint16_t>(seq - out.back().packet_id);
      if (offset == 0) continue;
      if (offset <= 16) {
        out.back().lost_bitmask = static_cast<std::uint16_t>(out.back().lost_bitmask | (1u << (offset - 1)));
        continue;
      }
    }
    out.push_back(NackPair{seq, 0});
  }
  return out;
}

namespace detail {
namespace {
using rtc::detail::Reader;

bool read_ssrcs(Reader& r, std::uint32_t& sender, std::uint32_t& media) { return r.u32(sender) && r.u32(media); }
}  // namespace

base::Status parse(base::ByteView body, TransportLayerNack& out) {
  Reader r(body);
  if (!read_ssrcs(r, out.sender_ssrc, out.media_ssrc)) return base::invalid_input("rtcp: truncated nack");
  // Whole 4-byte items are established here, so the reads in the loop need no check of their own.
  if (r.remaining() == 0 || r.remaining() % 4 != 0) return base::invalid_input("rtcp: nack without whole items");
  while (r.remaining() >= 4) {
    NackPair pair;
    r.u16(pair.packet_id);
    r.u16(pair.lost_bitmask);
    out.nacks.push_back(pair);
  }
  return {};
}

base::Status parse(base::ByteView body, PictureLossIndication& out) {
  Reader r(body);
  // The two SSRCs are all a PLI holds; bytes after them are ignored.
  if (!read_ssrcs(r, out.sender_ssrc, out.media_ssrc)) return base::invalid_input("rtcp: truncated pli");
  return {};
}

base::Status parse(base::ByteView body, FullIntraRequest& out) {
  Reader r(body);
  if (!read_ssrcs(r, out.sender_ssrc, out.media_ssrc)) return base::invalid_input("rtcp: truncated fir");
  // An entry takes 8 bytes: the SSRC, a sequence number and three reserved bytes. An empty entry
  // list passes.
  if (r.remaining() % 8 != 0) return base::invalid_input("rtcp: fir without whole entries");
  while (r.remaining() >= 8) {
    FirEntry e;
    r.u32(e.ssrc);
    r.u8(e.sequence_number);
    r.skip(3);
    out.entries.push_back(e);
  }
  return {};
}

base::Status parse(base::ByteView body, CongestionControlFeedback& out) {
  Reader r(body);
  if (!r.u32(out.sender_ssrc) || r.remaining() < 4) return base::invalid_input("rtcp: truncated ccfb");
  // The timestamp sits after the variable-length blocks, in the last four bytes. Giving the blocks
  // a reader that ends before it keeps a bad count from consuming the timestamp as metrics.
  Reader blocks(r.rest().first(r.remaining() - 4));
  r.skip(r.remaining() - 4);
  r.u32(out.report_timestamp);
  while (blocks.remaining() > 0) {
    CcfbReportBlock block;
    std::uint16_t num_reports = 0;
    if (!blocks.u32(block.media_ssrc) || !blocks.u16(block.begin_sequence) || !blocks.u16(num_reports)) {
      return base::invalid_input("rtcp: truncated ccfb report block");
    }
    // RFC 8888 section 3.1: num_reports of 0 is invalid and at most 16384 reports fit a block.
    if (num_reports == 0 || num_reports > 16384) return base::invalid_input("rtcp: ccfb num_reports out of range");
    // Checked before the loop so that the metric reads below cannot run short.
    if (blocks.remaining() < static_cast<std::size_t>(num_reports) * 2) {
      return base::invalid_input("rtcp: ccfb metrics overrun the packet");
    }
    for (std::uint16_t i = 0; i < num_reports; ++i) {
      std::uint16_t m = 0;
      blocks.u16(m);
      block.metrics.push_back(m);
    }
    // A block header is 8 bytes and a metric 2, so an odd count ends halfway through a word: one
    // metric makes 10 bytes and needs 2 more.
    if (num_reports % 2 == 1 && !blocks.skip(2)) return base::invalid_input("rtcp: ccfb block not padded to 32 bits");
    out.blocks.push_back(std::move(block));
  }
  return {};
}

// Appends the body alone and returns the format value for the packet header, as the other
// overloads in this file do.
std::uint8_t write(const TransportLayerNack& p, base::Bytes& out) {
  using namespace rtc::detail;
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  for (const auto& pair : p.nacks) {
    put_u16(out, pair.packet_id);
    put_u16(out, pair.lost_bitmask);
  }
  return kNackFormat;
}

std::uint8_t write(const PictureLossIndication& p, base::Bytes& out) {
  rtc::detail::put_u32(out, p.sender_ssrc);
  rtc::detail::put_u32(out, p.media_ssrc);
  return kPliFormat;
}

std::uint8_t write(const FullIntraRequest& p, base::Bytes& out) {
  using namespace rtc::detail;
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  for (const auto& e : p.entries) {
    put_u32(out, e.ssrc);
    put_u8(out, e.sequence_number);
    // Fills the three reserved bytes that parse skips.
    put_u24(out, 0);
  }
  return kFirFormat;
}

std::uint8_t write(const CongestionControlFeedback& p, base::Bytes& out) {
  using namespace rtc::detail;
  put_u32(out, p.sender_ssrc);
  for (const auto& block : p.blocks) {
    // Surplus metrics are dropped, because parse refuses a block with more than 16384.
    const std::size_t n = std::min<std::size_t>(block.metrics.size(), 16384);
    if (n == 0) continue;  // an empty block is invalid on the wire
    put_u32(out, block.media_ssrc);
    put_u16(out, block.begin_sequence);
    put_u16(out, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_u16(out, block.metrics[i]);
    if (n % 2 == 1) put_u16(out, 0);
  }
  // Has to come after the last block, since parse takes it from the end of the body.
  put_u32(out, p.report_timestamp);
  return kCcfbFormat;
}

std::uint8_t write(const RawPacket& p, base::Bytes& out) {
  rtc::detail::put_bytes(out, p.body);
  // The header field has five bits, so higher bits are cut off.
  return p.count & 0x1F;
}

}  // namespace detail
}  // namespace rtc::rtcp
