// LinkLedger: the server's open sockets and WebSocket links, and whether one more may come in. No
// sockets here: the server asks it and acts on its answer.
//
// Rules for a new link of token T from address A (in this order):
//   - T holds links_per_token already: it comes in, and T's link idle the longest is closed;
//   - A holds links_per_address: a T that holds links is refused; for a T that holds none, the token on
//     A holding the most closes its link idle the longest when it holds two or more, and otherwise T
//     takes a place below the ceiling (the reserve below holds on a full address too). Every local
//     client comes from a loopback address, so the address alone never locks out a client that holds
//     nothing;
//   - links reach max_connections - http_reserve (the reserve keeps sockets for HTTP polls and sends):
//     refused, unless T holds none and the token holding the most links anywhere holds two or more: its
//     link idle the longest is then closed. No token gives up its only link to a newcomer, so that
//     newcomers from ever more addresses cannot close the links of clients that hold one each;
//   - T holds a link and links reach that ceiling less new_client_reserve (kept for clients that hold
//     none yet): refused.
// A socket of any kind past max_connections is closed at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "dev_server/http_server.hpp"

namespace dev_server {

class LinkLedger {
 public:
  explicit LinkLedger(ConnectionLimits limits) : limits_(limits) {}

  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> close;  // the link to close to make room
    std::string refusal;                 // why not, when refused
  };

  bool admit_socket() const { return sockets_ < limits_.max_connections; }
  void socket_opened() { ++sockets_; }
  void socket_closed() { --sockets_; }

  Admission admit_link(const std::string& token, const std::string& address) const;
  // add_link() records an admitted link and returns its id; touch() notes traffic from its client.
  std::uint64_t add_link(const std::string& token, const std::string& address, base::Instant now);
  void touch(std::uint64_t id, base::Instant now);
  void remove(std::uint64_t id);

  std::size_t links() const { return links_.size(); }
  std::size_t sockets() const { return sockets_; }

 private:
  struct Link {
    std::string token;
    std::string address;
    base::Instant last_active;
  };
  std::size_t count(const std::string Link::*field, const std::string& value) const;
  // idle_longest(): the link idle the longest among those whose `field` is `value`.
  std::optional<std::uint64_t> idle_longest(const std::string Link::*field, const std::string& value) const;
  // giving_way(): the link idle the longest of the token holding the most links (on `address` alone
  // when given), when that token holds two or more; none otherwise.
  std::optional<std::uint64_t> giving_way(const std::string* address) const;

  ConnectionLimits limits_;
  std::size_t sockets_ = 0;
  std::map<std::uint64_t, Link> links_;  // by id
  std::uint64_t next_id_ = 1;
};

}  // namespace dev_server
