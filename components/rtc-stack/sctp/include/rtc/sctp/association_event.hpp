// The events an SCTP association reports to its owner, and the settings it is created with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace rtc::sctp {

// The DTLS role decides who opens the association: the DTLS client connects, the DTLS server accepts
// the peer's INIT.
enum class Role { Client, Server };
const char* to_string(Role role);

// How a stream delivers its messages (RFC 3758 partial reliability, RFC 8831 section 6.6).
enum class ReliabilityType : std::uint8_t {
  Reliable = 0,      // retransmitted until acknowledged
  Retransmits = 1,   // abandoned after `value` retransmissions (0: sent once)
  Lifetime = 2,      // abandoned `value` milliseconds after it was handed to the stack (the stack
                     // measures this on the wall clock, not on the owner's `now`)
};
const char* to_string(ReliabilityType type);

struct StreamReliability {
  bool unordered = false;
  ReliabilityType type = ReliabilityType::Reliable;
  std::uint32_t value = 0;
  bool operator==(const StreamReliability&) const = default;
};

struct AssociationSettings {
  // This side's SCTP port, the "sctp-port" of the local description (the peer's: remote_port).
  std::uint16_t port = 5000;
  std::uint32_t max_message_size = 65536;     // negotiated limit for one message, both directions
  std::uint32_t receive_buffer = 1048576;     // socket receive buffer; also caps unread data held here
  // Socket send buffer, raised to max_message_size if smaller; it bounds what is out and not yet
  // acknowledged. With more out, data queued both ways (an echo on loopback, a slow uplink) holds
  // each acknowledgement back behind the other way's data until the round trip outgrows the minimum
  // retransmission timeout: at 10 MB/s 1 MiB made packets wait some 60 ms on the link, 256 KiB 26.
  std::uint32_t send_buffer = 262144;
  // Outbound streams offered and inbound streams accepted. The stack allocates state for every one
  // of them up front: over loopback four channels open some 4 ms after the answer with 1024 and
  // 40 to 80 ms with 65535 (bench/sctp/setup_bench), which also costs megabytes more memory per
  // association; data channels here use the lowest ids only.
  std::uint16_t streams = 1024;
  // Largest SCTP packet handed to the transport, in bytes. Over DTLS set it to the DTLS endpoint's
  // max_application_data() once the handshake is done (about 1163 with AES-GCM at a 1200-byte DTLS
  // MTU): with the default every full packet would leave as a datagram over the DTLS MTU.
  std::uint32_t mtu = 1200;
  // The peer's SCTP port, from its description (RFC 8841 lets the two ends differ); none means the
  // peer uses `port` too.
  std::optional<std::uint16_t> remote_port = std::nullopt;
};

// Events, drained with Association::poll_event().
struct Connected {};                           // the association is established; send() may be used
struct HandshakeFailed { std::string reason; };  // the association could not be set up
struct Lost { std::string reason; };           // an established association ended (abort, shutdown, timeout)
struct StreamReadable { std::uint16_t stream_id; };   // a stream's read queue went from empty to non-empty
struct StreamClosed { std::uint16_t stream_id; };     // the peer reset the stream (its channel is closed)
struct BufferedAmountDecreased { std::uint16_t stream_id; std::uint64_t bytes; };
struct BufferedAmountLow { std::uint16_t stream_id; };   // fell to or below the low threshold
struct BufferedAmountHigh { std::uint16_t stream_id; };  // rose above the high threshold
struct Drained {};                             // closed and flushed: the owner may drop the association

using AssociationEvent = std::variant<Connected, HandshakeFailed, Lost, StreamReadable, StreamClosed,
                                      BufferedAmountDecreased, BufferedAmountLow, BufferedAmountHigh, Drained>;

// to_string() names an event for logs: "connected", "stream readable 3", ...
std::string to_string(const AssociationEvent& event);

}  // namespace rtc::sctp
