// Encode and decode cost of typical control messages and of a signaling envelope; prints ns per call.
#include <chrono>
#include <cstdio>
#include <string>

#include "protocol/signaling_envelope.hpp"
#include "protocol/wire_codec.hpp"

namespace {

using protocol::ControlMessage;
using M = protocol::ControlMessage;

// Times the whole loop with two clock reads and divides, so the clock's own cost is spread over
// all the calls; iterations must be above zero.
template <class F>
double ns_per_call(int iterations, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
}

// The payload to decode is encoded once outside the timed loops, so the decode figure holds no
// encoding time.
void bench_message(const char* name, const ControlMessage& message, int iterations) {
  // Both loops feed this sum and its last digit is printed, which keeps the compiler from dropping
  // calls whose results would otherwise go unused.
  std::size_t sink = 0;
  double encode = ns_per_call(iterations, [&] { sink += protocol::encode_wire(message).value().size(); });
  auto payload = protocol::encode_wire(message).value();
  double decode = ns_per_call(iterations, [&] { sink += protocol::decode_wire(payload).ok() ? 1 : 0; });
  std::printf("%-28s %9zu bytes  encode %10.1f ns  decode %10.1f ns  (%zu)\n", name, payload.size(), encode, decode,
              sink % 10);
}

}  // namespace

// The iteration counts fall as the messages grow: a million for the small ones, 100,000 for the
// shape with its 32 * 32 * 4 = 4096 bytes of pixels, and 200 for the chat text of 1,048,567
// characters, which is still about 210 MB each way.
int main() {
  bench_message("mouse move", M::Input{protocol::InputEvent::MouseMove{123456, 32768, 16384}}, 1000000);
  bench_message("key", M::Input{protocol::InputEvent::Key{77, 0x1E, false, protocol::ButtonState::Down}}, 1000000);
  bench_message("cursor position", M::Cursor{protocol::CursorMessage::Position{9, 100, 200}}, 1000000);
  bench_message("cursor shape 32x32 colour",
                M::Cursor{protocol::CursorMessage::Shape{1, 32, 32, 0, 0, protocol::CursorShapeFormat::Colour,
                                                         std::vector<std::uint8_t>(32 * 32 * 4, 0x7f)}},
                100000);
  bench_message("chat 1 MiB - 9", M::Chat{{1, 1, protocol::ChatSender::User, std::string(1048576 - 9, 'x')}}, 200);

  // The envelope has its own JSON text calls instead of encode_wire() and decode_wire(), so it is
  // timed here and not through bench_message(), with the same columns printed.
  protocol::SignalingEnvelope envelope{1, "e41d09b6a7c2385f-ctrl-7", "e41d09b6a7c2385f-ctrl-4", "e41d09b6a7c2385f",
                                       "5be0a7c3192d4f68", 60000,
                                       protocol::SignalingBody::IceCandidate{
                                           "candidate:1 1 udp 2130706431 192.0.2.15 50000 typ host", "", 0}};
  std::size_t sink = 0;
  double write = ns_per_call(100000, [&] { sink += envelope.to_json_text().size(); });
  std::string text = envelope.to_json_text();
  double read = ns_per_call(100000, [&] { sink += protocol::SignalingEnvelope::from_json_text(text).ok() ? 1 : 0; });
  std::printf("%-28s %9zu bytes  write  %10.1f ns  read   %10.1f ns  (%zu)\n", "envelope ice_candidate", text.size(),
              write, read, sink % 10);
  return 0;
}
