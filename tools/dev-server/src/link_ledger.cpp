#include "link_ledger.hpp"

#include <algorithm>

namespace dev_server {

std::size_t LinkLedger::count(const std::string Link::*field, const std::string& value) const {
  return static_cast<std::size_t>(
      std::count_if(links_.begin(), links_.end(), [&](const auto& entry) { return entry.second.*field == value; }));
}

LinkLedger::Admission LinkLedger::admit_link(const std::string& token, const std::string& address) const {
  const std::size_t held = count(&Link::token, token);
  if (held >= limits_.links_per_token) {
    // The token's link idle the longest makes room: a client that reconnects or runs many devices is
    // never refused, and a token that floods only cycles its own links.
    return Admission{true, idle_longest(&Link::token, token), {}};
  }
  const std::size_t ceiling = limits_.max_connections - std::min(limits_.max_connections, limits_.http_reserve);
  if (count(&Link::address, address) >= limits_.links_per_address) {
    if (held > 0) return Admission{false, std::nullopt, "too many links from this address"};
    if (auto room = giving_way(&address)) return Admission{true, room, {}};
    // The reserve for clients that hold nothing holds on a full address too.
    if (links_.size() < ceiling) return Admission{true, std::nullopt, {}};
  }
  if (links_.size() >= ceiling) {
    if (held == 0) {
      if (auto room = giving_way(nullptr)) return Admission{true, room, {}};
    }
    return Admission{false, std::nullopt, "too many links"};
  }
  if (held > 0 && links_.size() + std::min(ceiling, limits_.new_client_reserve) >= ceiling) {
    return Admission{false, std::nullopt, "too many links"};
  }
  return Admission{true, std::nullopt, {}};
}

std::optional<std::uint64_t> LinkLedger::giving_way(const std::string* address) const {
  std::map<std::string, std::size_t> by_token;
  for (const auto& [id, link] : links_) {
    if (address == nullptr || link.address == *address) ++by_token[link.token];
  }
  auto heaviest = std::max_element(by_token.begin(), by_token.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // A token gives way only while it keeps one link at least: the newcomer then holds no more than it.
  if (heaviest == by_token.end() || heaviest->second < 2) return std::nullopt;
  auto oldest = links_.end();
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->second.token != heaviest->first || (address != nullptr && it->second.address != *address)) continue;
    if (oldest == links_.end() || it->second.last_active < oldest->second.last_active) oldest = it;
  }
  return oldest->first;
}

std::optional<std::uint64_t> LinkLedger::idle_longest(const std::string Link::*field, const std::string& value) const {
  auto oldest = links_.end();
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->second.*field == value && (oldest == links_.end() || it->second.last_active < oldest->second.last_active)) {
      oldest = it;
    }
  }
  return oldest == links_.end() ? std::nullopt : std::optional(oldest->first);
}

std::uint64_t LinkLedger::add_link(const std::string& token, const std::string& address, base::Instant now) {
  const std::uint64_t id = next_id_++;
  links_[id] = Link{token, address, now};
  return id;
}

void LinkLedger::touch(std::uint64_t id, base::Instant now) {
  if (auto it = links_.find(id); it != links_.end()) it->second.last_active = now;
}

void LinkLedger::remove(std::uint64_t id) { links_.erase(id); }

}  // namespace dev_server
