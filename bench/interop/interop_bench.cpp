// Set-up and data-channel echo between this stack and libwebrtc (the @roamhq/wrtc package of the npm
// registry, which wraps it for Node), on loopback UDP: each peer runs in a fresh process of its own
// (libwebrtc in node/peer.js, this stack as a WebRtcTransport in this program's "peer" mode) and the
// bench relays their descriptions and candidates over pipes.
//
// For three pairs (offerer -> answerer: libwebrtc -> libwebrtc, libwebrtc -> this stack, this stack ->
// this stack) it prints the set-up's steps after the answer was made (ICE connected, DTLS done, the
// four queued channels open; on each side, where the side tells: this stack's transport reports its
// connection once ICE and DTLS are both done, so its ICE step stays blank), then the
// "control" channel's rate one way and with the answerer echoing every message back (forward as the
// echoer receives, back as the sender gets it again), with the UDP datagrams each side's kernel dropped
// for want of receive-buffer room and this stack's SCTP fast retransmissions and T3 timeouts.
//
// Not part of the build's tests: the first run installs the libwebrtc package with `npm ci` from the
// committed package-lock.json into the build folder (the npm registry must be reachable then).
//
//   interop_bench [setup|echo] [--runs N]
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/machine_state.hpp"
#include "base/hex.hpp"
#include "child_peer.hpp"
#include "protocol/wire_codec.hpp"
#include "stack_peer.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using interop::ChildPeer;

namespace fs = std::filesystem;

constexpr std::size_t kBody = 16 * 1024;      // bytes of chat text per message
constexpr std::uint64_t kMessages = 4096;     // 64 MiB each way
constexpr std::uint64_t kEchoWindow = 4 << 20;  // bytes a sender keeps out and not yet echoed

std::string self_exe() {
  std::error_code error;
  const auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's path");
  return path.string();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run_command(const std::vector<std::string>& argv, const fs::path& dir) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(2, 1);  // its report goes with the bench's diagnostics
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

// node_peer_dir() lays the libwebrtc peer out in the build folder and installs its package from the
// lock file when that changed since the last install (npm ci checks every package against the lock's
// hashes and runs no install scripts here).
fs::path node_peer_dir() {
  const fs::path source = INTEROP_NODE_SOURCE;
  const fs::path work = INTEROP_NODE_WORK;
  fs::create_directories(work);
  for (const char* file : {"package.json", "package-lock.json", "peer.js"}) {
    fs::copy_file(source / file, work / file, fs::copy_options::overwrite_existing);
  }
  const std::string lock = read_file(source / "package-lock.json");
  const fs::path stamp = work / "node_modules" / ".installed-lock";
  if (!fs::exists(stamp) || read_file(stamp) != lock) {
    std::fprintf(stderr, "installing the libwebrtc peer's package (npm ci) in %s\n", work.c_str());
    run_command({INTEROP_NPM, "ci", "--ignore-scripts", "--no-audit", "--no-fund"}, work);
    std::ofstream(stamp, std::ios::binary) << lock;
  }
  return work;
}

enum class Stack { Libwebrtc, Ours };

const char* name_of(Stack s) { return s == Stack::Libwebrtc ? "libwebrtc" : "this stack"; }

struct Peers {
  fs::path node_dir;
  std::string exe;

  std::unique_ptr<ChildPeer> start(Stack stack, bool answerer) const {
    const std::string name = std::string(name_of(stack)) + (answerer ? " answerer" : " offerer");
    if (stack == Stack::Libwebrtc) return std::make_unique<ChildPeer>(name, std::vector<std::string>{INTEROP_NODE, "peer.js"}, node_dir);
    return std::make_unique<ChildPeer>(name, std::vector<std::string>{exe, "peer", answerer ? "host" : "controller"});
  }
};

double ms_between(const std::string& from, const std::string& to) {
  return static_cast<double>(std::stoll(to) - std::stoll(from)) / 1e6;
}

struct Steps {
  std::map<std::string, double> offerer;   // "ice", "dtls", "open": ms after the answer was made
  std::map<std::string, double> answerer;
};

// A pair in set-up: relays candidates (each side's once the other has the description they belong
// to) and notes the steps each side reports.
class Session {
 public:
  Session(const Peers& peers, Stack offerer, Stack answerer)
      : off_(peers.start(offerer, false)), ans_(peers.start(answerer, true)) {}

  ChildPeer& offerer() { return *off_; }
  ChildPeer& answerer() { return *ans_; }

  Steps set_up() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    until([&] { return ready_ == 2; }, deadline, "start");
    off_->send({{"op", "offer"}});
    until([&] { return offer_.has_value(); }, deadline, "offer");
    ans_->send({{"op", "answer"}, {"sdp", *offer_}});
    answerer_has_offer_ = true;
    flush(to_answerer_, *ans_);
    until([&] { return answer_.has_value(); }, deadline, "answer");
    off_->send({{"op", "apply"}, {"sdp", *answer_}});
    offerer_has_answer_ = true;
    flush(to_offerer_, *off_);
    until([&] { return steps_.offerer.count("open") != 0 && steps_.answerer.count("open") != 0; }, deadline,
          "open channels");
    return steps_;
  }

  // until() handles both peers' events until `done` holds; throws at the deadline.
  template <class Done>
  void until(Done done, Clock::time_point deadline, const char* what) {
    while (!done()) {
      if (Clock::now() > deadline) {
        throw std::runtime_error(std::string("no ") + what + " in time (" + off_->name() + ": " + progress(*off_) + "; " +
                                 ans_->name() + ": " + progress(*ans_) + ")");
      }
      for (ChildPeer* p : {off_.get(), ans_.get()}) {
        while (auto e = p->take(false)) handle(*p, *e);
      }
      if (done()) break;
      pollfd fds[2] = {{off_->poll_fd(), POLLIN, 0}, {ans_->poll_fd(), POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        ChildPeer& p = i == 0 ? *off_ : *ans_;
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        for (auto e = p.take(true); e; e = p.take(false)) handle(p, *e);
      }
    }
  }

  // events() are the traffic events each side reported, by kind.
  std::map<std::string, Json>& events_of(ChildPeer& p) { return &p == off_.get() ? off_events_ : ans_events_; }

 private:
  void handle(ChildPeer& from, const Json& e) {
    const std::string ev = e.value("ev", "");
    const bool is_offerer = &from == off_.get();
    if (ev == "error") throw std::runtime_error(from.name() + ": " + e.value("text", ""));
    if (ev == "ready") ++ready_;
    if (ev == "offer") offer_ = e.value("sdp", "");
    if (ev == "answer") {
      answer_ = e.value("sdp", "");
      answered_at_ = e.value("t", "");
    }
    if (ev == "candidate") {
      Json op{{"op", "candidate"}, {"candidate", e["candidate"]}, {"mid", e["mid"]}, {"index", e["index"]}};
      if (is_offerer) {
        if (answerer_has_offer_) ans_->send(op); else to_answerer_.push_back(op);
      } else {
        if (offerer_has_answer_) off_->send(op); else to_offerer_.push_back(op);
      }
    }
    if (ev == "ice" || ev == "dtls" || ev == "open") {
      auto& side = is_offerer ? steps_.offerer : steps_.answerer;
      // Every step comes after the answer was made; one reported earlier is taken as 0.
      side[ev] = answered_at_.empty() ? 0.0 : std::max(0.0, ms_between(answered_at_, e.value("t", answered_at_)));
    }
    if (ev == "received" || ev == "sent" || ev == "stats" || ev == "armed") events_of(from)[ev] = e;
  }

  // progress() is what a peer says it has counted so far, for a run that stopped moving.
  static std::string progress(ChildPeer& p) {
    try {
      p.send({{"op", "progress"}});
      const auto e = interop::wait_for(p, "progress", Clock::now() + std::chrono::seconds(2));
      return e.value("text", "");
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  static void flush(std::vector<Json>& queued, ChildPeer& to) {
    for (const auto& op : queued) to.send(op);
    queued.clear();
  }

  std::unique_ptr<ChildPeer> off_;
  std::unique_ptr<ChildPeer> ans_;
  int ready_ = 0;
  std::optional<std::string> offer_, answer_;
  std::string answered_at_;
  bool answerer_has_offer_ = false, offerer_has_answer_ = false;
  std::vector<Json> to_answerer_, to_offerer_;
  Steps steps_;
  std::map<std::string, Json> off_events_, ans_events_;
};

struct Pair {
  Stack offerer;
  Stack answerer;
  std::string label() const { return std::string(name_of(offerer)) + " -> " + name_of(answerer); }
};

// libwebrtc as this package builds it has no H.264, so it cannot answer this stack's offer (whose video
// track is H.264 only): this stack answers libwebrtc, not the other way round.
const std::vector<Pair> kPairs = {{Stack::Libwebrtc, Stack::Libwebrtc},
                                  {Stack::Libwebrtc, Stack::Ours},
                                  {Stack::Ours, Stack::Ours}};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median (min-max)" of a step over the runs, or "-" where the side does not report it.
std::string figure(const std::vector<Steps>& runs, bool offerer, const std::string& step) {
  std::vector<double> v;
  for (const auto& r : runs) {
    const auto& side = offerer ? r.offerer : r.answerer;
    if (auto it = side.find(step); it != side.end()) v.push_back(it->second);
  }
  if (v.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

void bench_setup(const Peers& peers, int runs) {
  std::printf("\nSet-up: ms from the answer's making to each step, median (min-max) of %d fresh process pairs\n", runs);
  std::printf("  %-28s %-8s %-22s %-22s %-22s\n", "offerer -> answerer", "side", "ICE connected", "DTLS done",
              "channels open");
  for (const Pair& pair : kPairs) {
    std::vector<Steps> all;
    for (int i = 0; i < runs; ++i) {
      Session s(peers, pair.offerer, pair.answerer);
      all.push_back(s.set_up());
      s.offerer().send({{"op", "quit"}});
      s.answerer().send({{"op", "quit"}});
    }
    for (const bool offerer : {true, false}) {
      std::printf("  %-28s %-8s %-22s %-22s %-22s\n", offerer ? pair.label().c_str() : "", offerer ? "offerer" : "answerer",
                  figure(all, offerer, "ice").c_str(), figure(all, offerer, "dtls").c_str(),
                  figure(all, offerer, "open").c_str());
    }
  }
}

std::uint64_t number(const Json& e, const char* key) {
  return e.contains(key) && e[key].is_number_unsigned() ? e[key].get<std::uint64_t>() : 0;
}

struct TrafficFigures {
  double one_way = 0, forward = 0, back = 0;
  std::uint64_t drops_offerer = 0, drops_answerer = 0;
  std::optional<std::uint64_t> fast_retransmits, t3_timeouts;
};

TrafficFigures traffic_run(const Peers& peers, const Pair& pair, const std::string& message_hex, std::size_t message_size) {
  Session s(peers, pair.offerer, pair.answerer);
  s.set_up();
  ChildPeer& off = s.offerer();
  ChildPeer& ans = s.answerer();
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  const double megabytes = static_cast<double>(kMessages * message_size) / 1e6;
  TrafficFigures f;
  // One way.
  ans.send({{"op", "sink"}, {"count", kMessages}});
  s.until([&] { return s.events_of(ans).count("armed") != 0; }, deadline, "sink");  // counting before the first message
  off.send({{"op", "send"}, {"message", message_hex}, {"count", kMessages}});
  s.until([&] { return s.events_of(ans).count("received") && s.events_of(off).count("sent"); }, deadline, "one-way run");
  f.one_way = megabytes / (ms_between(s.events_of(off)["sent"]["first"], s.events_of(ans)["received"]["last"]) / 1e3);
  s.events_of(off).clear();
  s.events_of(ans).clear();
  // The echo, with the counters read around it.
  off.send({{"op", "stats"}});
  ans.send({{"op", "stats"}});
  s.until([&] { return s.events_of(ans).count("stats") && s.events_of(off).count("stats"); }, deadline, "counters");
  const Json off_before = s.events_of(off)["stats"], ans_before = s.events_of(ans)["stats"];
  s.events_of(off).clear();
  s.events_of(ans).clear();
  ans.send({{"op", "echo"}, {"count", kMessages}});
  s.until([&] { return s.events_of(ans).count("armed") != 0; }, deadline, "echoer");
  off.send({{"op", "send"}, {"message", message_hex}, {"count", kMessages}, {"echo", true}, {"window", kEchoWindow}});
  s.until([&] { return s.events_of(ans).count("received") && s.events_of(off).count("sent"); }, deadline, "echo run");
  const std::string first = s.events_of(off)["sent"]["first"];
  f.forward = megabytes / (ms_between(first, s.events_of(ans)["received"]["last"]) / 1e3);
  f.back = megabytes / (ms_between(first, s.events_of(off)["sent"]["last"]) / 1e3);
  s.events_of(off).clear();
  s.events_of(ans).clear();
  off.send({{"op", "stats"}});
  ans.send({{"op", "stats"}});
  s.until([&] { return s.events_of(ans).count("stats") && s.events_of(off).count("stats"); }, deadline, "counters");
  const Json off_after = s.events_of(off)["stats"], ans_after = s.events_of(ans)["stats"];
  f.drops_offerer = number(off_after, "udp_drops") - number(off_before, "udp_drops");
  f.drops_answerer = number(ans_after, "udp_drops") - number(ans_before, "udp_drops");
  for (const auto* pair_stats : {&off_after, &ans_after}) {
    if (!pair_stats->contains("sctp_fast_retransmits")) continue;
    const Json& before = pair_stats == &off_after ? off_before : ans_before;
    f.fast_retransmits = f.fast_retransmits.value_or(0) + number(*pair_stats, "sctp_fast_retransmits") -
                         number(before, "sctp_fast_retransmits");
    f.t3_timeouts = f.t3_timeouts.value_or(0) + number(*pair_stats, "sctp_t3_timeouts") - number(before, "sctp_t3_timeouts");
  }
  off.send({{"op", "quit"}});
  ans.send({{"op", "quit"}});
  return f;
}

void bench_echo(const Peers& peers, int runs) {
  const auto message = protocol::encode_wire(
      protocol::ControlMessage::Chat{protocol::ChatMessage{1, 1, protocol::ChatSender::User, std::string(kBody, 'x')}});
  if (!message.ok()) throw std::runtime_error("encode: " + message.error().message);
  const std::string hex = base::to_hex(*message);
  std::printf("\n\"control\" channel, %llu messages of %zu bytes (%.1f MB) each way, MB/s; the echo keeps at most %llu MiB "
              "out and not yet back; %d fresh process pairs each\n",
              static_cast<unsigned long long>(kMessages), message->size(),
              static_cast<double>(kMessages * message->size()) / 1e6, static_cast<unsigned long long>(kEchoWindow >> 20), runs);
  std::printf("  %-28s %-9s %-17s %-16s %-22s %s\n", "offerer -> answerer", "one way", "echo forward/back", "UDP drops",
              "SCTP fast rtx / T3", "(this stack's side)");
  int repeated = 0;
  for (const Pair& pair : kPairs) {
    for (int i = 0; i < runs; ++i) {
      // A run in which this stack's transport dropped received messages for want of a reader is
      // repeated, up to three times.
      TrafficFigures f;
      for (int attempt = 1;; ++attempt) {
        try {
          f = traffic_run(peers, pair, hex, message->size());
          break;
        } catch (const std::runtime_error& e) {
          if (attempt == 3 || std::string(e.what()).find(interop::kEventsLost) == std::string::npos) throw;
          ++repeated;
        }
      }
      char sctp[48] = "-";
      if (f.fast_retransmits) {
        std::snprintf(sctp, sizeof sctp, "%llu / %llu", static_cast<unsigned long long>(*f.fast_retransmits),
                      static_cast<unsigned long long>(*f.t3_timeouts));
      }
      char drops[48];
      std::snprintf(drops, sizeof drops, "%llu / %llu", static_cast<unsigned long long>(f.drops_offerer),
                    static_cast<unsigned long long>(f.drops_answerer));
      char rates[48];
      std::snprintf(rates, sizeof rates, "%5.1f / %5.1f", f.forward, f.back);
      std::printf("  %-28s %7.1f   %-17s %-16s %-22s\n", i == 0 ? pair.label().c_str() : "", f.one_way, rates, drops, sctp);
      std::fflush(stdout);
    }
  }
  std::printf("  (UDP drops: offerer / answerer)\n");
  if (repeated > 0) {
    std::printf("  %d runs repeated: this stack's transport dropped received messages while its reader was held up\n",
                repeated);
  }
}

int usage() {
  std::fprintf(stderr, "usage: interop_bench [setup|echo] [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "peer" && (args[1] == "host" || args[1] == "controller")) {
    return interop::run_stack_peer(args[1] == "host");
  }
  std::string only;
  int setup_runs = 10, echo_runs = 3;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "setup" || args[i] == "echo") && only.empty()) {
      only = args[i];
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      char* end = nullptr;
      const long n = std::strtol(args[++i].c_str(), &end, 10);
      if (end == args[i].c_str() || *end != '\0' || n < 1 || n > 1000) return usage();
      setup_runs = echo_runs = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  try {
    const Peers peers{node_peer_dir(), self_exe()};
    std::printf("This stack and libwebrtc (@roamhq/wrtc) over loopback UDP, each peer in a process of its own; %s\n",
                bench::machine_state().c_str());
    std::fflush(stdout);
    if (only.empty() || only == "setup") bench_setup(peers, setup_runs);
    std::fflush(stdout);
    if (only.empty() || only == "echo") bench_echo(peers, echo_runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "interop bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
