// Recovery from one lost packet on a path with a 20 ms round trip, wall clock (the SCTP stack's
// retransmission check follows the wall clock, so this runs in real time): two endpoints in this
// process joined by emulated links of 10 ms each way, driven by the monotonic clock.
//   sctp: an idle association sends one message and loses its first transmission (no later traffic
//         reveals the loss, so only the retransmission timer repairs it); time to delivery, against
//         the same without loss.
//   dtls: a handshake loses one of its flights; time to completion against a clean handshake.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "netsim/link.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/sctp/association.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

netsim::LinkConfig ten_ms() {
  netsim::LinkConfig c;
  c.delay = 10ms;
  return c;
}

// sleep_until_next() waits for the earliest of the deadlines (at most 50 ms).
void sleep_until_next(std::initializer_list<std::optional<Clock::time_point>> deadlines) {
  auto next = Clock::now() + 50ms;
  for (auto t : deadlines) {
    if (t && *t < next) next = *t;
  }
  std::this_thread::sleep_until(next);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// sctp_delivery() is how long one message takes from send to delivery; `lose_first` drops its first
// transmission. `warm_up` messages go before it (acknowledged), so that the stack has measured the
// round trip as a session's traffic lets it.
std::optional<double> sctp_delivery(bool lose_first, int warm_up) {
  using rtc::sctp::Association;
  auto now = Clock::now();
  auto server = std::move(Association::create(rtc::sctp::Role::Server, {}, now)).value();
  auto client = std::move(Association::create(rtc::sctp::Role::Client, {}, now)).value();
  netsim::Link to_server(ten_ms());
  netsim::Link to_client(ten_ms());
  const base::Bytes message(200, 0x42);
  bool sent = false;
  bool dropped = false;
  bool delivered = false;
  Clock::time_point sent_at;
  Clock::time_point warmed_up;
  bool connected = false;
  const auto limit = now + 10s;
  while (!delivered && Clock::now() < limit) {
    now = Clock::now();
    while (auto d = to_server.poll(now)) server->handle_receive(now, d->data);
    while (auto d = to_client.poll(now)) client->handle_receive(now, d->data);
    for (Association* a : {client.get(), server.get()}) {
      if (auto t = a->poll_timeout(); t && *t <= now) a->handle_timeout(now);
    }
    while (auto e = client->poll_event()) {
      if (std::holds_alternative<rtc::sctp::Connected>(*e)) {
        connected = true;
        for (int i = 0; i < warm_up; ++i) (void)client->send(now, 1, 53, base::Bytes(100, 0x01)).ok();
        warmed_up = now + 300ms;
      }
    }
    while (server->poll_event()) {
    }
    if (connected && !sent && now >= warmed_up) {
      (void)client->send(now, 0, 53, message).ok();
      sent = true;
      sent_at = now;
    }
    while (auto p = client->poll_transmit()) {
      const bool carries = sent && std::search(p->begin(), p->end(), message.begin(), message.end()) != p->end();
      if (lose_first && carries && !dropped) {
        dropped = true;
        continue;
      }
      to_server.send(now, std::move(*p));
    }
    while (auto p = server->poll_transmit()) to_client.send(now, std::move(*p));
    while (server->read(1)) {
    }
    if (server->read(0)) {
      delivered = true;
      break;
    }
    sleep_until_next({client->poll_timeout(), server->poll_timeout(), to_server.next_arrival(), to_client.next_arrival()});
  }
  if (!delivered) return std::nullopt;
  return ms(Clock::now() - sent_at);
}

// dtls_handshake() is how long a handshake takes; `lose` says which datagram of which side is lost.
std::optional<double> dtls_handshake(const rtc::dtls::Certificate& a, const rtc::dtls::Certificate& b,
                                     const std::shared_ptr<rtc::dtls::CryptoProvider>& provider,
                                     std::function<bool(bool from_client, int index)> lose) {
  auto make = [&](rtc::dtls::DtlsRole role, const rtc::dtls::Certificate& own, const rtc::dtls::Certificate& peer) {
    rtc::dtls::DtlsConfig c;
    c.role = role;
    c.certificate = own;
    c.remote_fingerprints = *rtc::dtls::certificate_fingerprints(peer, *provider);
    c.crypto_provider = provider;
    return std::move(rtc::dtls::DtlsEndpoint::create(std::move(c))).value();
  };
  auto client = make(rtc::dtls::DtlsRole::Client, a, b);
  auto server = make(rtc::dtls::DtlsRole::Server, b, a);
  netsim::Link to_server(ten_ms());
  netsim::Link to_client(ten_ms());
  int from_client = 0;
  int from_server = 0;
  const auto start = Clock::now();
  (void)server->start(start).ok();
  (void)client->start(start).ok();
  auto done = [&] {
    return client->state() == rtc::dtls::DtlsState::Connected && server->state() == rtc::dtls::DtlsState::Connected;
  };
  for (;;) {
    const auto now = Clock::now();
    if (now > start + 10s) return std::nullopt;
    while (auto d = to_server.poll(now)) (void)server->handle_receive(now, d->data).ok();
    while (auto d = to_client.poll(now)) (void)client->handle_receive(now, d->data).ok();
    for (auto* e : {client.get(), server.get()}) {
      if (auto t = e->poll_timeout(); t && *t <= now) (void)e->handle_timeout(now).ok();
    }
    while (auto d = client->poll_transmit()) {
      if (!lose(true, from_client++)) to_server.send(now, std::move(*d));
    }
    while (auto d = server->poll_transmit()) {
      if (!lose(false, from_server++)) to_client.send(now, std::move(*d));
    }
    if (done()) break;
    sleep_until_next({client->poll_timeout(), server->poll_timeout(), to_server.next_arrival(), to_client.next_arrival()});
  }
  return ms(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 10;
  std::printf("one lost packet or flight, 20 ms round trip, wall clock (median of %d)\n", kRuns);
  for (int warm_up : {0, 20}) {
    std::vector<double> clean, lost;
    for (int i = 0; i < kRuns; ++i) {
      if (auto t = sctp_delivery(false, warm_up)) clean.push_back(*t);
      if (auto t = sctp_delivery(true, warm_up)) lost.push_back(*t);
    }
    std::printf("sctp message after %2d others: %7.1f ms clean, %7.1f ms with its first copy lost: %6.1f ms to repair\n",
                warm_up, median(clean), median(lost), median(lost) - median(clean));
  }

  auto provider = rtc::dtls::openssl_crypto_provider();
  const auto a = *rtc::dtls::generate_self_signed(*provider);
  const auto b = *rtc::dtls::generate_self_signed(*provider);
  struct Case {
    const char* name;
    std::function<bool(bool, int)> lose;
  } cases[] = {
      {"clean handshake", [](bool, int) { return false; }},
      {"ClientHello lost", [](bool c, int i) { return c && i == 0; }},
      {"server's first flight lost", [](bool c, int i) { return !c && i == 0; }},
      {"client's second flight lost", [](bool c, int i) { return c && i == 1; }},
  };
  double base = 0;
  for (const auto& c : cases) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      if (auto t = dtls_handshake(a, b, provider, c.lose)) times.push_back(*t);
    }
    const double m = median(times);
    if (base == 0) base = m;
    std::printf("dtls %-28s %7.1f ms (%d/%d completed), %6.1f ms beyond a clean one\n", c.name, m,
                static_cast<int>(times.size()), kRuns, m - base);
  }
  return 0;
}
