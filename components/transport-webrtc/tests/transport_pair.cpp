/*
 * Runs both ends of a session from the test's own thread. The constructor creates the two
 * transports, negotiate() passes the descriptions between them, and after that candidates cross
 * only while pump() runs, so a test has to keep pumping, usually through wait_until(). Creation
 * and description failures throw, while refused candidates are collected as text and the session
 * goes on. The thread counters stand apart from this and read the process's task list under /proc.
 */
#include "transport_pair.hpp"

#include <dirent.h>

#include <fstream>

namespace transport::testing {

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  // -1 tells an unreadable task list from a count of zero; threads_left_named() stops polling on
  // it and returns it as it is.
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread that exits after readdir() listed it leaves nothing to read, so it is skipped
    // rather than treated as an error.
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

int threads_left_named(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int count = threads_named(name);
  while (count > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threads_named(name);
  }
  return count;
}

namespace {
template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(r).value();
}
}  // namespace

TransportPair::TransportPair(TransportConfig controller_config, TransportConfig host_config) {
  controller = must(WebRtcTransport::create(TransportRole::Controller, std::move(controller_config)), "controller");
  host = must(WebRtcTransport::create(TransportRole::Host, std::move(host_config)), "host");
}

void TransportPair::negotiate() {
  offer = must(controller->compose_offer(), "compose_offer");
  answer = must(host->compose_answer(offer), "compose_answer");
  auto applied = controller->apply_answer(answer);
  if (!applied.ok()) throw std::runtime_error("apply_answer: " + applied.error().message);
}

void TransportPair::pump() {
  struct Side {
    WebRtcTransport& self;
    WebRtcTransport& other;
    std::vector<node::TransportEvent>& events;
  };
  for (Side side : {Side{*controller, *host, controller_events}, Side{*host, *controller, host_events}}) {
    while (auto event = side.self.poll_event()) {
      if (const auto* c = event->get_if<node::TransportEvent::LocalCandidate>()) {
        auto added = side.other.add_remote_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index);
        if (!added.ok()) candidate_errors.push_back(added.error().message);
      }
      // Moved only after delivery, because c points into the event. Candidates are kept here too,
      // so tests can inspect them later.
      side.events.push_back(std::move(*event));
    }
  }
}

bool TransportPair::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Tested before the deadline, so even a zero limit gets one pump and one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll interval, not a wait for an outcome
  }
}

bool TransportPair::both_ready() const {
  return !of<node::TransportEvent::ChannelsReady>(controller_events).empty() &&
         !of<node::TransportEvent::ChannelsReady>(host_events).empty();
}

}  // namespace transport::testing
