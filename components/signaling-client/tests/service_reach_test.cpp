// Whether the signaling service counts as reachable, event by event on a virtual clock: a service that
// refuses is reported after both ways have failed for 2 s, a path that drops everything as soon as the
// link's keep-alive has gone unanswered, and either report stands until the service is heard again.
#include "service_reach.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "http://svc:8787";
constexpr base::Duration kSilence = 10s;

struct Event {
  base::Duration at;  // since the start
  std::function<void(ServiceReach&, base::Instant)> apply;
};

Event link_up(base::Duration at) { return {at, [](ServiceReach& r, base::Instant t) { r.link_up(t); }}; }
Event link_down(base::Duration at, bool silent) {
  return {at, [silent](ServiceReach& r, base::Instant t) { r.link_down(t, silent); }};
}
Event attempt_failed(base::Duration at, std::string why) {
  return {at, [why](ServiceReach& r, base::Instant t) { r.attempt_failed(t, why); }};
}
Event http(base::Duration at, bool answered) {
  return {at, [answered](ServiceReach& r, base::Instant t) { r.http_exchanged(t, answered); }};
}

TEST(ServiceReach, ReportsARefusingOrSilentServiceAndTakesItBack) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    // The status after each event, "" for reachable.
    std::vector<std::string> reasons;
  };
  const std::string refused = "connect: Connection refused";
  const std::string silent = "nothing heard from it for 10 s";
  const Case cases[] = {
      {"refused both ways for 2 s",
       {attempt_failed(0s, refused), http(100ms, false), attempt_failed(1s, refused), http(2100ms, false)},
       {"", "", "", refused}},
      {"a restart is back before 2 s",
       {link_up(0s), link_down(1s, false), attempt_failed(1s, refused), http(1100ms, false), link_up(2s)},
       {"", "", "", "", ""}},
      // A path that drops every packet: the link is dropped once its keep-alive went unanswered, and
      // that is the report, while the next attempt and poll still wait out their limits.
      {"a link that falls silent", {link_up(0s), link_down(25s, true)}, {"", silent}},
      // A link that merely closes was heard from to the last; what follows decides.
      {"a link that is closed", {link_up(0s), link_down(25s, false), http(25100ms, true)}, {"", "", ""}},
      // The path went silent while the link was down: the attempt and the requests each time out.
      {"silent while the link was down",
       {http(0s, true), http(150ms, true), http(10150ms, false), attempt_failed(10200ms, "connect timed out")},
       {"", "", silent, silent}},
      // Once reported, the report keeps its first reason; an answer takes it back.
      {"reported, then heard again",
       {link_up(0s), link_down(20s, true), attempt_failed(30s, "connect timed out"), http(31s, false),
        http(40s, true)},
       {"", silent, silent, silent, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceReach reach(kUrl, kSilence);
    const base::Instant start = base::Instant{} + 1h;
    std::vector<std::string> reasons;
    std::uint64_t versions = 0;
    ServiceStatus last;
    for (const Event& e : c.events) {
      e.apply(reach, start + e.at);
      const ServiceStatus& s = reach.status();
      if (!(s == last)) ++versions;
      last = s;
      if (s.reachable) {
        EXPECT_EQ(s.text, "");
        reasons.push_back("");
      } else {
        const std::string prefix = std::string("cannot reach the signaling service at ") + kUrl + ": ";
        ASSERT_EQ(s.text.rfind(prefix, 0), 0u) << s.text;
        reasons.push_back(s.text.substr(prefix.size()));
      }
    }
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(reach.version(), versions) << "the version moves with every change and only then";
  }
}

}  // namespace
}  // namespace node
