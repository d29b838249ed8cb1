/*
 * Keeps the times of recent wrong keys per name and per address within a name, and works out from
 * them how long a sign-in waits. failed() writes the times held_back() reads; signed_in() lists
 * addresses exempt from the per-name count. A record without an account also has an entry in
 * unknown_, and the two must be made and erased together. The code takes time lists as sorted, so
 * callers must pass a `now` that does not go backwards.
 */
#include "login_guard.hpp"

#include <algorithm>

namespace dev_server {

// A limit of 0 switches the check off.
bool LoginGuard::full(const Times& times, std::uint32_t limit, std::uint64_t now) const {
  // Only the latest `limit` times are kept: the window holds `limit` of them when the oldest kept does.
  return limit > 0 && times.size() >= limit && times.front() + limits_.window_ms > now;
}

void LoginGuard::add(Times& times, std::uint32_t limit, std::uint64_t now) const {
  // Keeps at least one time even at limit 0, so a record that just failed has a latest time to be
  // ranked by.
  times.push_back(now);
  if (times.size() > std::max<std::uint32_t>(limit, 1)) times.erase(times.begin());
}

void LoginGuard::drop_old(Times& times, std::uint64_t now) const {
  const auto kept = std::find_if(times.begin(), times.end(), [&](std::uint64_t t) { return t + limits_.window_ms > now; });
  times.erase(times.begin(), kept);
}

std::optional<std::uint64_t> LoginGuard::held_back(const std::string& name, const std::string& address,
                                                   std::uint64_t now) const {
  auto it = records_.find(name);
  if (it == records_.end()) return std::nullopt;
  const Record& r = it->second;
  // Called only after full() returned true, so the list is not empty and the subtraction cannot
  // wrap. With a 60000 ms window, an oldest kept failure at 1000 and now 10000, the wait is 51000
  // ms.
  const auto until = [&](const Times& times) { return times.front() + limits_.window_ms - now; };
  for (const AddressRecord& a : r.by_address) {
    if (a.address == address && full(a.times, limits_.per_address, now)) return until(a.times);
  }
  // A known address skips only the per-name count; its own count was already checked above.
  const bool known_here = std::find(r.known.begin(), r.known.end(), address) != r.known.end();
  if (!known_here && full(r.times, limits_.per_name, now)) return until(r.times);
  return std::nullopt;
}

LoginGuard::AddressRecord& LoginGuard::address_record(Record& r, const std::string& address) {
  auto found = std::find_if(r.by_address.begin(), r.by_address.end(), [&](const AddressRecord& a) { return a.address == address; });
  if (found != r.by_address.end()) return *found;
  if (r.by_address.size() >= limits_.addresses_per_name) {
    // The one that failed longest ago goes, an address the name signed in from last of all. (Past the
    // name's own count only known addresses are heard, so few unknown ones fail within a window.)
    const auto rank = [&](const AddressRecord& a) {
      const bool known = std::find(r.known.begin(), r.known.end(), a.address) != r.known.end();
      // false sorts before true, so unknown addresses go first, and the earliest last failure
      // decides among equals.
      return std::pair(known, a.times.empty() ? 0 : a.times.back());
    };
    auto victim = std::min_element(r.by_address.begin(), r.by_address.end(),
                                   [&](const AddressRecord& a, const AddressRecord& b) { return rank(a) < rank(b); });
    r.by_address.erase(victim);
  }
  return r.by_address.emplace_back(AddressRecord{address, {}});
}

LoginGuard::Record& LoginGuard::record(const std::string& name, bool account) {
  // An existing record keeps its account flag whatever `account` says; account_made() is what
  // changes it.
  auto it = records_.find(name);
  if (it != records_.end()) return it->second;
  if (!account && limits_.unknown_names > 0 && unknown_.size() >= limits_.unknown_names) {
    erase(records_.find(unknown_.front()));
  }
  Record& r = records_[name];
  r.account = account;
  if (!account) r.unknown_at = unknown_.insert(unknown_.end(), name);
  return r;
}

void LoginGuard::erase(std::map<std::string, Record>::iterator it) {
  if (it == records_.end()) return;
  // The list entry goes first, because its iterator is stored in the record.
  if (!it->second.account) unknown_.erase(it->second.unknown_at);
  records_.erase(it);
}

void LoginGuard::failed(const std::string& name, const std::string& address, std::uint64_t now, bool account) {
  Record& r = record(name, account);
  // splice() moves the node without invalidating unknown_at.
  if (!r.account) unknown_.splice(unknown_.end(), unknown_, r.unknown_at);  // it failed latest
  add(r.times, limits_.per_name, now);
  add(address_record(r, address).times, limits_.per_address, now);
}

void LoginGuard::signed_in(const std::string& name, const std::string& address) {
  Record& r = record(name, true);
  // Removing before appending avoids duplicates and moves a repeated address to the latest place.
  // Failure times are left as they are.
  std::erase(r.known, address);
  r.known.push_back(address);
  if (r.known.size() > limits_.known_addresses) r.known.erase(r.known.begin());
}

void LoginGuard::account_made(const std::string& name) {
  auto it = records_.find(name);
  if (it == records_.end() || it->second.account) return;
  // Once the flag is set, erase() no longer uses this iterator, which is now invalid.
  unknown_.erase(it->second.unknown_at);
  it->second.account = true;
}

void LoginGuard::forget(const std::string& name) { erase(records_.find(name)); }

void LoginGuard::sweep(std::uint64_t now) {
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    drop_old(r.times, now);
    for (AddressRecord& a : r.by_address) drop_old(a.times, now);
    std::erase_if(r.by_address, [](const AddressRecord& a) { return a.times.empty(); });
    // Taken before erase(), which invalidates `it`.
    const auto next = std::next(it);
    if (r.times.empty() && r.by_address.empty() && r.known.empty()) erase(it);
    it = next;
  }
}

std::vector<std::string> LoginGuard::known(const std::string& name) const {
  auto it = records_.find(name);
  return it == records_.end() ? std::vector<std::string>{} : it->second.known;
}

}  // namespace dev_server
