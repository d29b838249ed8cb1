// Private: an OpenSSL BIO that hands the DTLS engine exactly one datagram per read and collects what
// it writes into datagrams of at most the link MTU.
//
// A memory BIO is a byte stream: with two datagrams queued OpenSSL reads them as one packet and,
// when it drops a duplicate record after a retransmission, drops the rest of that packet too. This
// BIO holds at most one inbound datagram and reports "retry" when it has none.
#pragma once

#include <openssl/bio.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "base/bytes.hpp"

namespace rtc::dtls {

struct DatagramChannel {
  std::optional<base::ByteView> inbound;  // the datagram being processed, until OpenSSL reads it
  base::Bytes pending;                    // records written since the last datagram boundary
  std::deque<base::Bytes>* out = nullptr; // finished datagrams
  std::size_t mtu = 1200;
  std::uint64_t* datagrams_sent = nullptr;
  // OpenSSL announces its retransmission timer through the BIO: a non-zero time when a flight has
  // been sent (armed), zero when it has been answered. `timer` is OpenSSL's own timer value.
  timeval* timer = nullptr;
  std::function<void(bool armed)> on_timer;

  // end_datagram() closes the datagram being assembled, if any.
  void end_datagram();
  // append_record() adds one record, starting a new datagram when it would not fit the MTU.
  void append_record(const char* data, std::size_t size);
  // append_records() splits a write of several records and appends each.
  void append_records(const char* data, std::size_t size);
};

// new_datagram_bio() makes a BIO over `channel`, which must outlive it.
BIO* new_datagram_bio(DatagramChannel* channel);

}  // namespace rtc::dtls
