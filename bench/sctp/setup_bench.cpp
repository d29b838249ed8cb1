// Set-up time of the lower stack over loopback UDP, wall clock: from the moment the answer is applied
// until the four data channels of a session are open on both sides, split into ICE, DTLS, the SCTP
// association and the channel opening (DCEP). The offerer is ICE-controlling, DTLS server and
// creates the channels, as a controller does; the answerer is the DTLS client, which starts the
// association. Each peer is built first as a peer connection is built (its certificate made and
// loaded for DTLS, the TLS and SRTP libraries and the SCTP stack started, heap pages made ahead for
// the set-up); the answer then starts ICE and makes the DTLS endpoint. The DTLS client makes its
// association once its first flight has left and starts it (the INIT) when DTLS completes; the
// server makes its own, which waits for the INIT, when its handshake completes. When DTLS completes
// each side derives its SRTP contexts before the association, as a peer connection does.
//
// Warm: both peers in this process, 30 set-ups in a row, with the association's 1024 streams each
// way and with 65535 for comparison. Cold: every set-up in two fresh processes, one per peer (this
// program started again as "peer offerer" and "peer answerer"), nothing set up in them before the
// answer but what building a peer connection does, so each process's first-use costs land in the
// set-up as they do for a session between two machines. "dtls -> open" is the time from the later
// DTLS completion to the later side's channels open.
//
// Usage: setup_bench [cold runs, default 20]; setup_bench cold [runs]: the cold set-ups only, each one
// printed.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/machine_state.hpp"
#include "base/page_memory.hpp"
#include "loopback_driver.hpp"
#include "rtc/datachannel/data_channel_session.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtc::ice::testing::LoopbackSocket;

constexpr std::uint16_t kSessionStreams = 1024;
constexpr auto kLimit = 5s;
constexpr std::size_t kSetUpHeap = std::size_t{1} << 20;  // as a peer connection keeps for its set-up

// What building a peer connection leaves ready: the certificate, loaded for DTLS, and the libraries.
struct Prepared {
  std::shared_ptr<rtc::dtls::CryptoProvider> provider;
  rtc::dtls::Certificate certificate;
  std::shared_ptr<const rtc::dtls::DtlsContext> context;
  std::string fingerprint;
  rtc::sctp::StackReference sctp_stack;
  base::HeapReserve heap;

  static Prepared make() {
    Prepared p;
    p.provider = rtc::dtls::openssl_crypto_provider();
    p.certificate = *rtc::dtls::generate_self_signed(*p.provider);
    p.context = *rtc::dtls::DtlsContext::prepare(p.certificate);
    p.fingerprint = (*rtc::dtls::certificate_fingerprints(p.certificate, *p.provider)).front().value;
    rtc::srtp::initialize_library().ignore_error();  // a failure shows as a set-up that never opens
    rtc::dtls::prepare_tls_library();
    p.heap = base::HeapReserve(kSetUpHeap);
    return p;
  }
};

// What one side tells the other in its description.
struct Description {
  rtc::ice::Credentials ice;
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string fingerprint;

  std::string to_text() const { return ice.ufrag + " " + ice.pwd + " " + std::to_string(port) + " " + fingerprint; }
  static std::optional<Description> parse(const std::string& text) {
    char ufrag[128], pwd[128], fingerprint[128];
    unsigned port = 0;
    if (std::sscanf(text.c_str(), "%127s %127s %u %127s", ufrag, pwd, &port, fingerprint) != 4) return std::nullopt;
    return Description{{ufrag, pwd}, static_cast<std::uint16_t>(port), fingerprint};
  }
};

struct Milestones {
  std::optional<Clock::time_point> start, ice, dtls, sctp, open;
};

class Peer {
 public:
  Peer(bool offerer, const Prepared& prepared, std::uint16_t streams)
      : offerer_(offerer), prepared_(prepared), agent_(rtc::ice::Agent::create({}).value()) {
    settings_.streams = streams;
  }

  bool ok() const { return socket_.ok(); }
  const LoopbackSocket& socket() const { return socket_; }
  const Milestones& milestones() const { return milestones_; }
  bool open() const { return milestones_.open.has_value(); }
  bool failed() const { return failed_; }

  Description description() const {
    return Description{agent_.local_credentials(), socket_.address().port(), prepared_.fingerprint};
  }

  // start() is what applying the answer does to this side's transports.
  void start(Clock::time_point now, const Description& remote) {
    milestones_.start = now;
    rtc::dtls::DtlsConfig config;
    config.role = offerer_ ? rtc::dtls::DtlsRole::Server : rtc::dtls::DtlsRole::Client;
    config.certificate = prepared_.certificate;
    config.context = prepared_.context;
    config.remote_fingerprints = {rtc::dtls::Fingerprint{"sha-256", remote.fingerprint}};
    config.crypto_provider = prepared_.provider;
    auto endpoint = rtc::dtls::DtlsEndpoint::create(std::move(config));
    if (!endpoint.ok()) {
      failed_ = true;
      return;
    }
    dtls_ = std::move(endpoint).value();
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    const auto remote_address = rtc::stun::SocketAddress::from_bytes(rtc::stun::AddressFamily::V4, loopback, remote.port);
    (void)agent_.add_local_candidate(rtc::ice::testing::host_of(socket_.address())).ok();
    (void)agent_.add_remote_candidate(rtc::ice::testing::host_of(remote_address)).ok();
    (void)agent_.start(now, offerer_, remote.ice).ok();
    if (offerer_) (void)dtls_->start(now).ok();  // the server waits for the ClientHello; the client starts on a pair
  }

  void receive(Clock::time_point now) {
    socket_.receive_all([&](const rtc::stun::SocketAddress& from, base::ByteView data) {
      if (data.empty()) return;
      if (data[0] < 4) {
        (void)agent_.handle_receive(now, {socket_.address(), from, data}).ok();
      } else if (data[0] >= 20 && data[0] <= 63 && dtls_) {
        (void)dtls_->handle_receive(now, data).ok();
      }
    });
  }

  void timers(Clock::time_point now) {
    if (!dtls_) return;
    if (auto t = agent_.poll_timeout(); t && *t <= now) agent_.handle_timeout(now);
    if (auto t = dtls_->poll_timeout(); t && *t <= now) (void)dtls_->handle_timeout(now).ok();
    if (session_) {
      if (auto t = session_->poll_timeout(); t && *t <= now) session_->handle_timeout(now);
    }
  }

  // drain() moves everything each layer produced on to the next until nothing is left.
  void drain(Clock::time_point now) {
    if (!dtls_) return;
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
      bool flight_sent = false;
      while (auto d = dtls_->poll_transmit()) {
        if (remote_) socket_.send_to(*remote_, *d);
        moved = flight_sent = true;
      }
      // While the server answers the client's first flight, the client's association is made ready.
      if (flight_sent && !session_ && !offerer_) open_session(now);
      while (auto e = dtls_->poll_event()) {
        if (e->kind == rtc::dtls::DtlsEvent::Kind::Connected) on_dtls_connected(now);
        if (e->kind == rtc::dtls::DtlsEvent::Kind::Failed) failed_ = true;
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
    if (!dtls_) return std::nullopt;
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
  // open_session() makes this side's association socket (the DTLS client's ahead, the server's that
  // waits for the INIT when its handshake completes) and, on the offerer, registers the session's
  // channels, which open when the association is up.
  void open_session(Clock::time_point now) {
    const auto role = offerer_ ? rtc::sctp::Role::Server : rtc::sctp::Role::Client;
    auto opened = rtc::datachannel::DataChannelSession::open(role, settings_, now);
    if (!opened.ok()) {
      failed_ = true;
      return;
    }
    session_ = std::move(opened).value();
    if (!offerer_) return;
    // The session's channels: two ordered and reliable, two unordered without retransmission.
    const std::pair<const char*, bool> channels[] = {
        {"control", true}, {"input-fast", false}, {"input-reliable", true}, {"cursor", false}};
    for (const auto& [label, reliable] : channels) {
      rtc::datachannel::ChannelOptions options{label, "", reliable, std::nullopt,
                                               reliable ? std::nullopt : std::optional<std::uint16_t>(0), std::nullopt};
      (void)session_->create_channel(now, options).ok();
    }
  }

  void on_dtls_connected(Clock::time_point now) {
    milestones_.dtls = now;
    // The SRTP contexts, as the peer connection derives them before anything else of the connection.
    auto keys = dtls_->export_srtp_keys();
    if (!keys.ok() || !rtc::srtp::make_srtp_contexts(*keys).ok()) failed_ = true;
    if (!session_) open_session(now);
    // The client's INIT leaves now; the server's association listens already.
    if (!session_ || !session_->start(now, static_cast<std::uint32_t>(dtls_->max_application_data())).ok()) {
      failed_ = true;
    }
  }

  bool offerer_;
  const Prepared& prepared_;
  LoopbackSocket socket_;
  rtc::ice::Agent agent_;
  std::unique_ptr<rtc::dtls::DtlsEndpoint> dtls_;
  std::unique_ptr<rtc::datachannel::DataChannelSession> session_;
  rtc::sctp::AssociationSettings settings_;
  std::optional<rtc::stun::SocketAddress> remote_;
  bool connecting_ = false;
  bool failed_ = false;
  std::size_t opened_ = 0;
  Milestones milestones_;
};

// serve() runs the peers of this process until `done()` or the limit, waiting on their sockets and on
// `control_fd` (when not -1: readable ends the wait, and serve() returns).
template <typename Done>
void serve(const std::vector<Peer*>& peers, Clock::time_point limit, int control_fd, Done done) {
  while (!done()) {
    const auto now = Clock::now();
    if (now > limit) return;
    for (Peer* p : peers) {
      p->timers(now);
      p->drain(now);
    }
    if (done()) return;
    auto next = limit;
    for (Peer* p : peers) {
      if (auto t = p->next_deadline(); t && *t < next) next = *t;
    }
    std::vector<pollfd> fds;
    for (Peer* p : peers) fds.push_back({p->socket().fd(), POLLIN, 0});
    if (control_fd >= 0) fds.push_back({control_fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
    const timespec ts{0, static_cast<long>(std::clamp<long long>(wait.count(), 0, 100'000) * 1000)};
    ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (control_fd >= 0 && fds.back().revents != 0) return;
    const auto after = Clock::now();
    for (Peer* p : peers) {
      p->receive(after);
      p->drain(after);
    }
  }
}

struct Run {
  double ice_ms, dtls_ms, sctp_ms, open_ms;
};

// both_sides() gives each step at the later of the two sides, counted from `start`.
std::optional<Run> both_sides(Clock::time_point start, const Milestones& a, const Milestones& b) {
  if (!(a.ice && a.dtls && a.sctp && a.open && b.ice && b.dtls && b.sctp && b.open)) return std::nullopt;
  auto ms = [&](auto field) {
    return std::chrono::duration<double, std::milli>(std::max(*(a.*field), *(b.*field)) - start).count();
  };
  return Run{ms(&Milestones::ice), ms(&Milestones::dtls), ms(&Milestones::sctp), ms(&Milestones::open)};
}

std::optional<Run> warm_once(const Prepared& a_prepared, const Prepared& b_prepared, std::uint16_t streams) {
  Peer offerer(true, a_prepared, streams);
  Peer answerer(false, b_prepared, streams);
  if (!offerer.ok() || !answerer.ok()) return std::nullopt;
  const auto start = Clock::now();
  answerer.start(start, offerer.description());
  offerer.start(start, answerer.description());
  serve({&offerer, &answerer}, start + kLimit, -1, [&] { return offerer.open() && answerer.open(); });
  return both_sides(start, offerer.milestones(), answerer.milestones());
}

// ---- cold: one peer per fresh process, talking to the bench over its standard input and output ----

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

long long ns_of(const std::optional<Clock::time_point>& t) {
  return t ? static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count())
           : -1;
}

std::optional<Clock::time_point> time_of(long long ns) {
  if (ns < 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// run_peer(): the child. Prints "ready <build ms> <description>", takes the remote description as
// the answer's application, prints "done <start> <ice> <dtls> <sctp> <open>" (steady-clock ns, -1
// for a step not reached) once its channels are open, and serves on until its input has a line.
int run_peer(bool offerer) {
  const auto entered = Clock::now();
  Prepared prepared = Prepared::make();
  Peer peer(offerer, prepared, kSessionStreams);
  if (!peer.ok()) return 1;
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - entered).count();
  char build[32];
  std::snprintf(build, sizeof build, "%.2f", build_ms);
  write_line(STDOUT_FILENO, std::string("ready ") + build + " " + peer.description().to_text());
  auto remote = Description::parse(read_line(STDIN_FILENO));
  if (!remote) return 1;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  peer.start(start, *remote);
  serve({&peer}, start + kLimit, -1, [&] { return peer.open() || peer.failed(); });
  ::getrusage(RUSAGE_SELF, &after);
  const Milestones& m = peer.milestones();
  auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  char done[200];
  std::snprintf(done, sizeof done, "done %lld %lld %lld %lld %lld %ld %lld", ns_of(m.start), ns_of(m.ice),
                ns_of(m.dtls), ns_of(m.sctp), ns_of(m.open), after.ru_minflt - before.ru_minflt,
                us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime));
  write_line(STDOUT_FILENO, done);
  // The peer may still need this side (its ACKs, acknowledgements): serve until told to stop.
  serve({&peer}, Clock::now() + kLimit, STDIN_FILENO, [] { return false; });
  return 0;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// This program, to start again as a peer: argv[0] when it names a file (so that a tool the bench runs
// under, which /proc/self/exe would name, is not started instead), else /proc/self/exe.
std::string self_path = "/proc/self/exe";

Child spawn_peer(const char* role) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execl(self_path.c_str(), self_path.c_str(), "peer", role, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Child{pid, to_child[1], from_child[0]};
}

void finish(Child& c) {
  if (c.in >= 0) ::close(c.in);  // end of input ends the child's serving
  if (c.out >= 0) ::close(c.out);
  if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
}

struct ColdRun {
  Run run;
  double build_ms;
  long long faults[2];  // page faults in the set-up: offerer, answerer
  double cpu_ms[2];     // processor time in the set-up: offerer, answerer
};

std::optional<ColdRun> cold_once() {
  Child offerer = spawn_peer("offerer");
  Child answerer = spawn_peer("answerer");
  std::optional<ColdRun> result;
  char offerer_desc[256] = {}, answerer_desc[256] = {};
  double offerer_build = 0, answerer_build = 0;
  const std::string o = read_line(offerer.out), a = read_line(answerer.out);
  if (std::sscanf(o.c_str(), "ready %lf %255[^\n]", &offerer_build, offerer_desc) == 2 &&
      std::sscanf(a.c_str(), "ready %lf %255[^\n]", &answerer_build, answerer_desc) == 2) {
    // The answerer applied its own answer before sending it; the offerer applies it as it arrives.
    write_line(answerer.in, offerer_desc);
    write_line(offerer.in, answerer_desc);
    long long os[7], as[7];
    const std::string od = read_line(offerer.out), ad = read_line(answerer.out);
    const char* form = "done %lld %lld %lld %lld %lld %lld %lld";
    if (std::sscanf(od.c_str(), form, &os[0], &os[1], &os[2], &os[3], &os[4], &os[5], &os[6]) == 7 &&
        std::sscanf(ad.c_str(), form, &as[0], &as[1], &as[2], &as[3], &as[4], &as[5], &as[6]) == 7) {
      const Milestones om{time_of(os[0]), time_of(os[1]), time_of(os[2]), time_of(os[3]), time_of(os[4])};
      const Milestones am{time_of(as[0]), time_of(as[1]), time_of(as[2]), time_of(as[3]), time_of(as[4])};
      if (om.start) {
        if (auto run = both_sides(*om.start, om, am)) {
          result = ColdRun{*run, std::max(offerer_build, answerer_build), {os[5], as[5]}, {os[6] / 1e3, as[6] / 1e3}};
        }
      }
    }
  }
  finish(offerer);
  finish(answerer);
  return result;
}

// ---- figures ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.9 * static_cast<double>(v.size() - 1))];
}

struct Series {
  std::vector<double> ice, dtls, sctp, open, dtls_to_open;
  void add(const Run& r) {
    ice.push_back(r.ice_ms);
    dtls.push_back(r.dtls_ms);
    sctp.push_back(r.sctp_ms);
    open.push_back(r.open_ms);
    dtls_to_open.push_back(r.open_ms - r.dtls_ms);
  }
  void print(const char* name) const {
    std::printf("%-18s %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f\n", name, median(ice),
                p90(ice), median(dtls), p90(dtls), median(sctp), p90(sctp), median(open), p90(open),
                median(dtls_to_open), p90(dtls_to_open));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "peer") == 0) return run_peer(std::strcmp(argv[2], "offerer") == 0);
  if (std::strchr(argv[0], '/') != nullptr && ::access(argv[0], X_OK) == 0) self_path = argv[0];
  // "cold [runs]": only the cold set-ups, each printed as it ends.
  const bool cold_only = argc > 1 && std::strcmp(argv[1], "cold") == 0;
  const int arg = cold_only ? 2 : 1;
  const int cold_runs = argc > arg ? std::max(1, std::atoi(argv[arg])) : 20;

  std::printf("%s\n", bench::machine_state().c_str());
  std::printf("answer applied -> four data channels open, loopback UDP (ms since the answer; median / p90)\n");
  std::printf("%-18s %14s %14s %14s %14s %14s\n", "", "ice selected", "dtls connected", "sctp connected",
              "channels open", "dtls -> open");
  int failed = 0;
  if (!cold_only) {
    const Prepared a = Prepared::make();
    const Prepared b = Prepared::make();
    for (std::uint16_t streams : {kSessionStreams, std::uint16_t{65535}}) {
      Series series;
      constexpr int kRuns = 30;
      for (int i = 0; i < kRuns; ++i) {
        if (auto r = warm_once(a, b, streams)) {
          series.add(*r);
        } else {
          ++failed;
        }
      }
      if (series.open.empty()) continue;
      const std::string name = "warm, " + std::to_string(streams) + " streams";
      series.print(name.c_str());
    }
  }
  Series cold;
  std::vector<double> build, faults[2], cpu[2];
  for (int i = 0; i < cold_runs; ++i) {
    if (auto r = cold_once()) {
      cold.add(r->run);
      if (cold_only) {
        std::printf("cold run %-9d %14.2f %14.2f %14.2f %14.2f %14.2f\n", i + 1, r->run.ice_ms, r->run.dtls_ms,
                    r->run.sctp_ms, r->run.open_ms, r->run.open_ms - r->run.dtls_ms);
      }
      build.push_back(r->build_ms);
      for (int side = 0; side < 2; ++side) {
        faults[side].push_back(static_cast<double>(r->faults[side]));
        cpu[side].push_back(r->cpu_ms[side]);
      }
    } else {
      ++failed;
    }
  }
  if (!cold.open.empty()) {
    cold.print("cold, 1024 streams");
    std::printf("cold: %zu set-ups, each side in a fresh process; building a peer before the answer took %.2f ms "
                "(median, the slower side)\n",
                cold.open.size(), median(build));
    std::printf("cold, in the set-up (median): offerer %.0f page faults and %.2f ms of processor time, answerer %.0f "
                "and %.2f ms\n",
                median(faults[0]), median(cpu[0]), median(faults[1]), median(cpu[1]));
  }
  std::printf("%s\n", bench::machine_state().c_str());
  if (failed > 0) std::printf("%d set-ups did not open every channel within 5 s\n", failed);
  return failed == 0 ? 0 : 1;
}
