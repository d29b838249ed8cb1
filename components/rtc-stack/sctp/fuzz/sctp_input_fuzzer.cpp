// Fuzzes a live association with peer packets: a client and a server are connected in memory, then
// each input record becomes the chunk part of a packet to the server, with the ports, verification
// tag and CRC32c set right so that the stack reads past its header checks.
//
// Input: records of [length: u16 big-endian][chunk bytes].
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rtc/sctp/association.hpp"

using namespace rtc::sctp;
using namespace std::chrono_literals;

namespace {

std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

struct Harness {
  std::unique_ptr<Association> client;
  std::unique_ptr<Association> server;
  base::Instant now = base::Instant{} + 1s;
  std::array<std::uint8_t, 4> server_tag{};

  // exchange() moves packets both ways until none are left, reading every message.
  void exchange() {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      while (auto p = client->poll_transmit()) {
        if (p->size() >= 12 && (p->at(4) | p->at(5) | p->at(6) | p->at(7)) != 0) {
          std::copy(p->begin() + 4, p->begin() + 8, server_tag.begin());
        }
        server->handle_receive(now, *p);
        moved = true;
      }
      while (auto p = server->poll_transmit()) {
        client->handle_receive(now, *p);
        moved = true;
      }
      for (Association* a : {client.get(), server.get()}) {
        while (a->poll_event()) {
        }
        for (std::uint16_t id : a->readable_streams()) {
          while (a->read(id)) {
          }
        }
      }
      if (!moved) return;
    }
  }

  void tick(base::Duration step) {
    now += step;
    client->handle_timeout(now);
    server->handle_timeout(now);
    exchange();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A listener that lives for the whole run keeps the process-wide stack started between inputs.
  static auto keeper = std::move(Association::create(Role::Server, {}, base::Instant{})).value();
  (void)keeper;
  AssociationSettings settings;
  settings.streams = 64;  // the fuzzed paths do not depend on the count; 65535 makes each input slow
  Harness h;
  h.server = std::move(Association::create(Role::Server, settings, h.now)).value();
  h.client = std::move(Association::create(Role::Client, settings, h.now)).value();
  for (int i = 0; i < 50 && h.client->state() != AssociationState::Connected; ++i) {
    h.exchange();
    h.tick(10ms);
  }
  if (h.client->state() != AssociationState::Connected) std::abort();  // the harness itself must work
  h.client->send(h.now, 1, 53, base::as_bytes("hello")).ignore_error();
  h.exchange();

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(size - at - 2, (data[at] << 8) | data[at + 1]);
    at += 2;
    base::Bytes packet(12 + length);
    packet[0] = packet[2] = 0x13;  // ports 5000
    packet[1] = packet[3] = 0x88;
    std::copy(h.server_tag.begin(), h.server_tag.end(), packet.begin() + 4);
    std::copy(data + at, data + at + length, packet.begin() + 12);
    at += length;
    const std::uint32_t crc = crc32c(packet.data(), packet.size());
    for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    h.server->handle_receive(h.now, packet);
    h.exchange();
  }
  for (int i = 0; i < 5; ++i) h.tick(200ms);
  return 0;
}
