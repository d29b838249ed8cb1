#include "datagram_bio.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace rtc::dtls {

void DatagramChannel::end_datagram() {
  if (pending.empty()) return;
  out->push_back(std::move(pending));
  pending.clear();
  if (datagrams_sent != nullptr) ++*datagrams_sent;
}

void DatagramChannel::append_record(const char* data, std::size_t size) {
  if (!pending.empty() && pending.size() + size > mtu) end_datagram();
  pending.insert(pending.end(), data, data + size);
}

void DatagramChannel::append_records(const char* data, std::size_t size) {
  // OpenSSL buffers a flight and may hand over several records at once; it under-counts the AEAD
  // overhead of the Finished record when it packs them, so the datagram boundaries are drawn here,
  // between records (13-byte header, length in bytes 11-12).
  constexpr std::size_t kHeader = 13;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t record = size - pos;
    if (record >= kHeader) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(data + pos);
      record = std::min(record, kHeader + ((std::size_t(h[11]) << 8) | h[12]));
    }
    append_record(data + pos, record);
    pos += record;
  }
}

namespace {

DatagramChannel* channel_of(BIO* bio) { return static_cast<DatagramChannel*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  channel_of(bio)->append_records(data, static_cast<std::size_t>(size));
  return size;
}

int bio_read(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  DatagramChannel* channel = channel_of(bio);
  if (!channel->inbound) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const base::ByteView datagram = *channel->inbound;
  channel->inbound.reset();
  // A datagram longer than OpenSSL's buffer is cut, as a datagram socket would cut it.
  const std::size_t n = std::min(datagram.size(), static_cast<std::size_t>(size));
  std::memcpy(buffer, datagram.data(), n);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long /*num*/, void* ptr) {
  DatagramChannel* channel = channel_of(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      channel->end_datagram();
      return 1;
    case BIO_CTRL_PENDING:
      return channel->inbound ? static_cast<long>(channel->inbound->size()) : 0;
    case BIO_CTRL_WPENDING:
      // OpenSSL sizes its next handshake fragment to the room left in the datagram being built.
      return static_cast<long>(channel->pending.size());
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(channel->mtu);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the MTU given is already the payload size of a datagram
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: {
      auto* tv = static_cast<timeval*>(ptr);
      channel->timer = tv;
      const bool armed = tv != nullptr && (tv->tv_sec != 0 || tv->tv_usec != 0);
      if (channel->on_timer) channel->on_timer(armed);
      return 1;
    }
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* /*bio*/) { return 1; }

BIO_METHOD* datagram_method() {
  // One method table for the process, made once and never freed (OpenSSL keeps pointers to it).
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvello datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* new_datagram_bio(DatagramChannel* channel) {
  BIO* bio = BIO_new(datagram_method());
  if (bio != nullptr) BIO_set_data(bio, channel);
  return bio;
}

}  // namespace rtc::dtls
