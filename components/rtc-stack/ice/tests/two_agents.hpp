// Two ICE agents joined by two emulated links on a virtual clock, for the agent tests and the bench.
// Agent A sits at 192.0.2.1:5000 and B at 198.51.100.2:6000 (documentation ranges; nothing is sent).
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "netsim/link.hpp"
#include "rtc/ice/agent.hpp"

namespace rtc::ice::testing {

struct Peer {
  explicit Peer(Agent a, const char* address) : agent(std::move(a)), addr(stun::SocketAddress::parse(address).value()) {}
  Agent agent;
  stun::SocketAddress addr;
  std::vector<std::pair<base::Instant, AgentEvent>> events;
  std::size_t receive_errors = 0;

  Candidate host() const {
    CandidateConfig c;
    c.address = addr.ip_string();
    c.port = addr.port();
    return make_host_candidate(c).value();
  }
  // state_at() is the time the agent last entered `state`, if it did.
  std::optional<base::Instant> state_at(ConnectionState state) const {
    std::optional<base::Instant> at;
    for (const auto& [t, e] : events) {
      if (auto* s = std::get_if<StateChanged>(&e); s && s->state == state) at = t;
    }
    return at;
  }
};

// must() stops a scenario whose set-up step failed.
inline void must(const base::Status& s) {
  if (!s.ok()) throw std::runtime_error(s.error().message);
}

class TwoAgents {
 public:
  TwoAgents(AgentConfig a, AgentConfig b, netsim::LinkConfig link)
      : a(Agent::create(std::move(a)).value(), "192.0.2.1:5000"),
        b(Agent::create(std::move(b)).value(), "198.51.100.2:6000") {
    ab_.set_config(link);
    link.seed += 1;
    ba_.set_config(link);
  }

  // exchange() gives each side the other's host candidate and credentials and starts both.
  void exchange_and_start(bool a_controlling, bool b_controlling, bool give_a_to_b = true) {
    must(a.agent.add_local_candidate(a.host()));
    must(b.agent.add_local_candidate(b.host()));
    must(a.agent.add_remote_candidate(b.host()));
    if (give_a_to_b) must(b.agent.add_remote_candidate(a.host()));
    must(a.agent.start(now, a_controlling, b.agent.local_credentials()));
    must(b.agent.start(now, b_controlling, a.agent.local_credentials()));
    drain();
  }

  void set_link(netsim::LinkConfig link) {
    ab_.set_config(link);
    ba_.set_config(link);
  }

  // run_until() advances the virtual clock event by event until `done` holds or `limit` passes.
  // An agent whose deadline stays due without anything changing would spin its owner: that is a
  // fault, reported by an exception after many rounds at one instant.
  bool run_until(const std::function<bool()>& done, base::Duration limit) {
    base::Instant end = now + limit;
    base::Instant last = now;
    int rounds_at_last = 0;
    while (!done()) {
      if (now != last) {
        last = now;
        rounds_at_last = 0;
      } else if (++rounds_at_last > 10000) {
        throw std::runtime_error("an agent's deadline stays due without progress");
      }
      std::optional<base::Instant> next;
      auto consider = [&](std::optional<base::Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      consider(a.agent.poll_timeout());
      consider(b.agent.poll_timeout());
      consider(ab_.next_arrival());
      consider(ba_.next_arrival());
      if (!next || *next > end) {
        now = end;
        return done();
      }
      now = std::max(now, *next);
      deliver(ab_, b);
      deliver(ba_, a);
      if (auto t = a.agent.poll_timeout(); t && *t <= now) a.agent.handle_timeout(now);
      if (auto t = b.agent.poll_timeout(); t && *t <= now) b.agent.handle_timeout(now);
      drain();
    }
    return true;
  }

  bool both_connected() const {
    auto up = [](const Peer& p) {
      auto s = p.agent.state();
      return (s == ConnectionState::Connected || s == ConnectionState::Completed) && p.agent.selected_pair();
    };
    return up(a) && up(b);
  }

  void drain() {
    drain(a, ab_);
    drain(b, ba_);
  }

  base::Instant now = base::Instant{} + std::chrono::seconds(1);
  Peer a;
  Peer b;

 private:
  struct Route {
    stun::SocketAddress from;
    stun::SocketAddress to;
  };

  void drain(Peer& p, netsim::Link& out) {
    while (auto t = p.agent.poll_transmit()) {
      std::uint64_t tag = next_tag_++;
      routes_[tag] = Route{t->local, t->remote};
      out.send(now, std::move(t->data), tag);
    }
    while (auto e = p.agent.poll_event()) p.events.emplace_back(now, std::move(*e));
  }

  void deliver(netsim::Link& link, Peer& to) {
    while (auto d = link.poll(now)) {
      Route r = routes_[d->tag];
      routes_.erase(d->tag);
      if (r.to != to.addr) continue;  // nobody listens there
      if (!to.agent.handle_receive(now, Datagram{r.to, r.from, d->data}).ok()) ++to.receive_errors;
    }
  }

  netsim::Link ab_;
  netsim::Link ba_;
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t next_tag_ = 1;
};

}  // namespace rtc::ice::testing
