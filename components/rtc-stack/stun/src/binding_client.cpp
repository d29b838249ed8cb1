/*
 * Runs Binding requests against a clock the caller supplies, doing no I/O itself. A new request is
 * encoded once and queued for sending, and stays in requests_ until a matching answer, a timeout
 * or a cancel removes it. Answers and timeouts both end in finish(), which moves the outcome to
 * results_. The two queues hand their entries out in the order they were added, while
 * poll_timeout() is computed from the requests still pending.
 */
#include "rtc/stun/binding_client.hpp"

#include <algorithm>

namespace rtc::stun {

BindingClient::BindingClient(BindingClientConfig config) : config_(config) {}

std::uint64_t BindingClient::start(base::Instant now, const SocketAddress& local, const SocketAddress& server) {
  Request r;
  r.id = next_id_++;
  r.transaction = new_transaction_id();
  r.local = local;
  r.server = server;
  Message m(MessageClass::Request, kMethodBinding, r.transaction);
  // The bytes are built once and resent unchanged, so an answer to any copy carries the
  // transaction id stored here.
  r.wire = encode(m, EncodeOptions{std::nullopt, true});
  r.first_sent = now;
  r.last_sent = now;
  r.rto = config_.initial_rto;
  r.next_send = now + r.rto;
  // Copies the wire bytes, so it has to come before r is moved into requests_.
  transmits_.push_back(BindingTransmit{local, server, r.wire});
  requests_.push_back(std::move(r));
  return requests_.back().id;
}

void BindingClient::cancel(std::uint64_t request_id) {
  // An unknown id changes nothing. After a cancel, a late answer matches no request and
  // handle_receive() returns false for it.
  std::erase_if(requests_, [&](const Request& r) { return r.id == request_id; });
}

// Erasing shifts later requests down by one and invalidates references into requests_, so callers
// fill in the result first and do not touch their Request afterwards.
void BindingClient::finish(std::size_t index, BindingResult result) {
  results_.push_back(std::move(result));
  requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool BindingClient::handle_receive(base::Instant now, const SocketAddress& local, const SocketAddress& remote,
                                   base::ByteView data) {
  if (!looks_like_stun(data)) return false;
  auto decoded = decode(data);
  if (!decoded.ok()) return false;
  const Message& m = decoded.value();
  if (m.method() != kMethodBinding) return false;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    const Request& r = requests_[i];
    if (r.transaction != m.transaction_id() || r.server != remote || r.local != local) continue;
    BindingResult result;
    result.request_id = r.id;
    result.local = r.local;
    result.server = r.server;
    // Counted from the latest transmission, which handle_timeout() moves forward on each resend.
    result.rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - r.last_sent);
    if (m.has_fingerprint() && !m.has_valid_fingerprint()) return true;  // corrupted: keep waiting
    if (m.message_class() == MessageClass::SuccessResponse) {
      auto mapped = m.xor_mapped_address();
      // XOR-MAPPED-ADDRESS is preferred; the plain attribute serves servers that send only that
      // one.
      if (!mapped) mapped = m.mapped_address();
      if (!mapped) {
        result.error = "stun server answered without a mapped address";
      } else {
        result.mapped = mapped;
      }
    } else if (m.message_class() == MessageClass::ErrorResponse) {
      auto code = m.error_code();
      result.error = "stun server refused the request with error " + std::to_string(code ? code->code : 0);
    } else {
      return true;  // a request or indication with our id: not an answer, ignore it
    }
    finish(i, std::move(result));
    return true;
  }
  return false;
}

void BindingClient::handle_timeout(base::Instant now) {
  for (std::size_t i = 0; i < requests_.size();) {
    Request& r = requests_[i];
    // Tested before the resend, so a request that has reached its limit sends nothing more.
    if (now - r.first_sent >= config_.give_up_after) {
      BindingResult result;
      result.request_id = r.id;
      result.local = r.local;
      result.server = r.server;
      result.error = "stun server did not answer within " + std::to_string(config_.give_up_after.count()) + " ms";
      finish(i, std::move(result));
      // The next request now sits at index i, so i must not advance.
      continue;
    }
    if (now >= r.next_send) {
      r.last_sent = now;
      // With the defaults, copies leave at 0, 250, 750, 1750 and 2750 ms, and the request fails at
      // 3000 ms. The next time counts from now, so a late call sends one copy instead of catching
      // up on missed ones.
      r.rto = std::min(r.rto * 2, config_.max_rto);
      r.next_send = now + r.rto;
      transmits_.push_back(BindingTransmit{r.local, r.server, r.wire});
    }
    ++i;
  }
}

std::optional<BindingTransmit> BindingClient::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<BindingResult> BindingClient::poll_event() {
  if (results_.empty()) return std::nullopt;
  auto r = std::move(results_.front());
  results_.pop_front();
  return r;
}

std::optional<base::Instant> BindingClient::poll_timeout() const {
  std::optional<base::Instant> soonest;
  for (const auto& r : requests_) {
    // The earlier of resend and giving up: after the copy at 2750 ms the next resend would be
    // 3750, so 3000 is reported.
    auto due = std::min(r.next_send, r.first_sent + config_.give_up_after);
    if (!soonest || due < *soonest) soonest = due;
  }
  return soonest;
}

}  // namespace rtc::stun
