// AssociationPair: a client and a server association joined by two emulated links on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "netsim/link.hpp"
#include "rtc/sctp/association.hpp"

namespace rtc::sctp::testing {

using namespace std::chrono_literals;

struct Peer {
  std::unique_ptr<Association> association;
  std::vector<AssociationEvent> events;
  std::vector<Message> received;
  bool auto_read = true;   // read every readable stream after each step
  std::size_t largest_packet = 0;

  template <class E>
  std::size_t count() const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const AssociationEvent& e) { return std::holds_alternative<E>(e); }));
  }
  template <class E>
  bool has() const { return count<E>() > 0; }
};

class AssociationPair {
 public:
  explicit AssociationPair(AssociationSettings settings = {}, netsim::LinkConfig link = {})
      : AssociationPair(settings, settings, link) {}
  AssociationPair(AssociationSettings client_settings, AssociationSettings server_settings, netsim::LinkConfig link)
      : to_server(link), to_client(link) {
    auto server_result = Association::create(Role::Server, server_settings, now);
    auto client_result = Association::create(Role::Client, client_settings, now);
    EXPECT_TRUE(server_result.ok() && client_result.ok());
    server.association = std::move(server_result).value();
    client.association = std::move(client_result).value();
    drain();
  }

  // drain() moves every queued packet onto the links and collects events and readable messages.
  void drain() {
    move_out(client, to_server);
    move_out(server, to_client);
  }

  // step() advances the clock to the next arrival or timer and handles it.
  void step() {
    std::optional<base::Instant> next;
    auto consider = [&](std::optional<base::Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    consider(to_server.next_arrival());
    consider(to_client.next_arrival());
    consider(client.association->poll_timeout());
    consider(server.association->poll_timeout());
    if (!next) return;
    now = std::max(now, *next);
    while (auto d = to_server.poll(now)) {
      longest_transit = std::max(longest_transit, d->arrives_at - d->sent_at);
      server.association->handle_receive(now, d->data);
    }
    while (auto d = to_client.poll(now)) {
      longest_transit = std::max(longest_transit, d->arrives_at - d->sent_at);
      client.association->handle_receive(now, d->data);
    }
    for (Peer* p : {&client, &server}) {
      auto t = p->association->poll_timeout();
      if (t && *t <= now) {
        p->association->handle_timeout(now);
        ++timeouts_handled;
      }
    }
    drain();
  }

  // run_until() steps until `done` holds or `limit` of virtual time has passed; returns `done()`.
  bool run_until(const std::function<bool()>& done, base::Duration limit = 10s) {
    const base::Instant end = now + limit;
    while (true) {
      if (done()) return true;  // evaluated once per step: `done` may consume what it saw
      if (now >= end) return false;
      step();
    }
  }

  bool connect() {
    return run_until([&] { return client.has<Connected>() && server.has<Connected>(); });
  }

  base::Instant now = base::Instant{} + 1s;
  netsim::Link to_server;
  netsim::Link to_client;
  Peer client;
  Peer server;
  // Optional filters: return true to lose a packet the client (server) sends before it enters its link.
  std::function<bool(const base::Bytes&)> drop_to_server;
  std::function<bool(const base::Bytes&)> drop_to_client;
  std::size_t timeouts_handled = 0;  // handle_timeout() calls on either side
  base::Duration longest_transit{0};  // the longest a packet took on either link, its queueing included

 private:
  void move_out(Peer& p, netsim::Link& link) {
    while (auto packet = p.association->poll_transmit()) {
      p.largest_packet = std::max(p.largest_packet, packet->size());
      const auto& drop = &p == &client ? drop_to_server : drop_to_client;
      if (drop && drop(*packet)) continue;
      link.send(now, std::move(*packet));
    }
    while (auto e = p.association->poll_event()) p.events.push_back(std::move(*e));
    if (!p.auto_read) return;
    for (std::uint16_t id : p.association->readable_streams()) {
      while (auto m = p.association->read(id)) p.received.push_back(std::move(*m));
    }
    // Reading may open the window and queue a packet.
    while (auto packet = p.association->poll_transmit()) link.send(now, std::move(*packet));
    while (auto e = p.association->poll_event()) p.events.push_back(std::move(*e));
  }
};

}  // namespace rtc::sctp::testing
