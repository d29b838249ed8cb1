// Set-up time of the lower stack over loopback UDP, wall clock: from the moment both sides know each
// other's description (the answer is applied) until the four data channels of a session are open on
// both sides, split into ICE, DTLS, the SCTP association and the channel opening (DCEP). Both peers
// run in this process, each on its own socket bound to 127.0.0.1; the offerer is ICE-controlling,
// DTLS server and creates the channels, as a controller does. Certificates are made beforehand, as a
// peer connection makes them when it is built.
//
// Rows: the association with this stack's 1024 streams each way, and with 65535 for comparison.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "loopback_driver.hpp"
#include "rtc/datachannel/data_channel_session.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/ice/agent.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtc::ice::testing::LoopbackSocket;

struct Milestones {
  std::optional<Clock::time_point> ice, dtls, sctp, open;
};

class Peer {
 public:
  Peer(bool offerer, const rtc::dtls::Certificate& own, const rtc::dtls::Certificate& theirs,
       const std::shared_ptr<rtc::dtls::CryptoProvider>& provider, std::uint16_t streams)
      : offerer_(offerer), agent_(rtc::ice::Agent::create({}).value()) {
    settings_.streams = streams;
    rtc::dtls::DtlsConfig config;
    config.role = offerer ? rtc::dtls::DtlsRole::Server : rtc::dtls::DtlsRole::Client;
    config.certificate = own;
    config.remote_fingerprints = *rtc::dtls::certificate_fingerprints(theirs, *provider);
    config.crypto_provider = provider;
    dtls_ = std::move(rtc::dtls::DtlsEndpoint::create(std::move(config))).value();
  }

  bool ok() const { return socket_.ok(); }
  rtc::ice::Agent& agent() { return agent_; }
  const LoopbackSocket& socket() const { return socket_; }
  Milestones& milestones() { return milestones_; }
  std::size_t opened() const { return opened_; }

  void start(Clock::time_point now, const rtc::ice::Credentials& remote, const rtc::ice::Candidate& remote_host) {
    (void)agent_.add_local_candidate(rtc::ice::testing::host_of(socket_.address())).ok();
    (void)agent_.add_remote_candidate(remote_host).ok();
    (void)agent_.start(now, offerer_, remote).ok();
    if (offerer_) {
      (void)dtls_->start(now).ok();  // the server waits for the ClientHello; the client starts on a pair
      // The SCTP server is ready before the handshake; its channels open when the association is up.
      session_ = std::move(rtc::datachannel::DataChannelSession::create(rtc::sctp::Role::Server, settings_, now)).value();
      // The session's channels: two ordered and reliable, two unordered without retransmission.
      const std::pair<const char*, bool> channels[] = {
          {"control", true}, {"input-fast", false}, {"input-reliable", true}, {"cursor", false}};
      for (const auto& [label, reliable] : channels) {
        rtc::datachannel::ChannelOptions options{label, "", reliable, std::nullopt,
                                                 reliable ? std::nullopt : std::optional<std::uint16_t>(0), std::nullopt};
        (void)session_->create_channel(now, options).ok();
      }
    }
  }

  void receive(Clock::time_point now) {
    socket_.receive_all([&](const rtc::stun::SocketAddress& from, base::ByteView data) {
      if (data.empty()) return;
      if (data[0] < 4) {
        (void)agent_.handle_receive(now, {socket_.address(), from, data}).ok();
      } else if (data[0] >= 20 && data[0] <= 63) {
        (void)dtls_->handle_receive(now, data).ok();
      }
    });
  }

  void timers(Clock::time_point now) {
    if (auto t = agent_.poll_timeout(); t && *t <= now) agent_.handle_timeout(now);
    if (auto t = dtls_->poll_timeout(); t && *t <= now) (void)dtls_->handle_timeout(now).ok();
    if (session_) {
      if (auto t = session_->poll_timeout(); t && *t <= now) session_->handle_timeout(now);
    }
  }

  // drain() moves everything each layer produced on to the next until nothing is left.
  void drain(Clock::time_point now) {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto t = agent_.poll_transmit()) {
        socket_.send_to(t->remote, t->data);
        moved = true;
      }
      while (auto e = agent_.poll_event()) {
        if (std::holds_alternative<rtc::ice::SelectedPairChanged>(*e)) {
          remote_ = agent_.selected_pair()->remote_address;
          if (!milestones_.ice) milestones_.ice = now;
          if (!offerer_ && !connecting_) {
            connecting_ = true;
            (void)dtls_->start(now).ok();
          }
        }
        moved = true;
      }
      while (auto d = dtls_->poll_transmit()) {
        if (remote_) socket_.send_to(*remote_, *d);
        moved = true;
      }
      while (auto e = dtls_->poll_event()) {
        if (e->kind == rtc::dtls::DtlsEvent::Kind::Connected) {
          milestones_.dtls = now;
          settings_.mtu = static_cast<std::uint32_t>(dtls_->max_application_data());
          if (!session_) {
            session_ = std::move(rtc::datachannel::DataChannelSession::create(rtc::sctp::Role::Client, settings_, now))
                           .value();
          }
        }
        moved = true;
      }
      while (auto data = dtls_->poll_application_data()) {
        if (session_) session_->handle_receive(now, *data);
        moved = true;
      }
      if (!session_) continue;
      while (auto p = session_->poll_transmit()) {
        (void)dtls_->write(now, *p).ok();
        moved = true;
      }
      while (auto e = session_->poll_event()) {
        if (std::holds_alternative<rtc::datachannel::SessionConnected>(*e)) milestones_.sctp = now;
        if (std::holds_alternative<rtc::datachannel::ChannelOpened>(*e) && ++opened_ == 4) milestones_.open = now;
        moved = true;
      }
    }
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    auto take = [&](std::optional<Clock::time_point> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    take(agent_.poll_timeout());
    take(dtls_->poll_timeout());
    if (session_) take(session_->poll_timeout());
    return next;
  }

 private:
  bool offerer_;
  LoopbackSocket socket_;
  rtc::ice::Agent agent_;
  std::unique_ptr<rtc::dtls::DtlsEndpoint> dtls_;
  std::unique_ptr<rtc::datachannel::DataChannelSession> session_;
  rtc::sctp::AssociationSettings settings_;
  std::optional<rtc::stun::SocketAddress> remote_;
  bool connecting_ = false;
  std::size_t opened_ = 0;
  Milestones milestones_;
};

struct Run {
  double ice_ms, dtls_ms, sctp_ms, open_ms;
};

std::optional<Run> run_once(const rtc::dtls::Certificate& a_cert, const rtc::dtls::Certificate& b_cert,
                            const std::shared_ptr<rtc::dtls::CryptoProvider>& provider, std::uint16_t streams) {
  Peer offerer(true, a_cert, b_cert, provider, streams);
  Peer answerer(false, b_cert, a_cert, provider, streams);
  if (!offerer.ok() || !answerer.ok()) return std::nullopt;
  const auto start = Clock::now();
  offerer.start(start, answerer.agent().local_credentials(), rtc::ice::testing::host_of(answerer.socket().address()));
  answerer.start(start, offerer.agent().local_credentials(), rtc::ice::testing::host_of(offerer.socket().address()));
  const auto limit = start + 5s;
  while (!(offerer.milestones().open && answerer.milestones().open)) {
    const auto now = Clock::now();
    if (now > limit) return std::nullopt;
    for (Peer* p : {&offerer, &answerer}) {
      p->timers(now);
      p->drain(now);
    }
    auto next = limit;
    for (Peer* p : {&offerer, &answerer}) {
      if (auto t = p->next_deadline(); t && *t < next) next = *t;
    }
    rtc::ice::testing::wait_readable(offerer.socket(), answerer.socket(), next);
    const auto after = Clock::now();
    for (Peer* p : {&offerer, &answerer}) {
      p->receive(after);
      p->drain(after);
    }
  }
  auto ms = [&](const Milestones& a, const Milestones& b, auto field) {
    return std::chrono::duration<double, std::milli>(std::max(*(a.*field), *(b.*field)) - start).count();
  };
  const auto& a = offerer.milestones();
  const auto& b = answerer.milestones();
  return Run{ms(a, b, &Milestones::ice), ms(a, b, &Milestones::dtls), ms(a, b, &Milestones::sctp),
             ms(a, b, &Milestones::open)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.9 * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  auto provider = rtc::dtls::openssl_crypto_provider();
  const auto a_cert = *rtc::dtls::generate_self_signed(*provider);
  const auto b_cert = *rtc::dtls::generate_self_signed(*provider);
  std::printf("answer applied -> four data channels open, loopback UDP (ms since both sides started; median / p90)\n");
  std::printf("%-14s %15s %15s %15s %15s\n", "streams", "ice selected", "dtls connected", "sctp connected",
              "channels open");
  int failed = 0;
  for (std::uint16_t streams : {1024, 65535}) {
    std::vector<double> ice, dtls, sctp, open;
    constexpr int kRuns = 30;
    for (int i = 0; i < kRuns; ++i) {
      auto r = run_once(a_cert, b_cert, provider, streams);
      if (!r) {
        ++failed;
        continue;
      }
      ice.push_back(r->ice_ms);
      dtls.push_back(r->dtls_ms);
      sctp.push_back(r->sctp_ms);
      open.push_back(r->open_ms);
    }
    if (open.empty()) continue;
    std::printf("%-14u %7.2f / %5.2f %7.2f / %5.2f %7.2f / %5.2f %7.2f / %5.2f\n", streams, median(ice), p90(ice),
                median(dtls), p90(dtls), median(sctp), p90(sctp), median(open), p90(open));
  }
  if (failed > 0) std::printf("%d runs did not open every channel within 5 s\n", failed);
  return failed == 0 ? 0 : 1;
}
