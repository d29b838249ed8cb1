// FairShare: who gives way when a share or the whole store is full.
#include "dev_server/fair_share.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dev_server {
namespace {

using Scope = FairShare::Scope;

// One item for a store: its size and the key it is charged to. Items carry no id here, because ids
// come from the order of adding.
struct Held {
  ShareKey key;
  std::size_t amount;
};

// holding(): a store with the given items, ids counting up from 1 in the order given.
FairShare holding(const std::vector<Held>& items) {
  // An id is therefore an item's position in the list, counted from 1, which is how the expected
  // givers below are written.
  FairShare shares;
  std::uint64_t id = 1;
  for (const Held& held : items) shares.add(id++, held.key, held.amount);
  return shares;
}

// Fills the group field of a ShareKey; the older identities in these tests have an empty group.
const std::string kNew(kNewIdentities);

TEST(FairShare, TheOneHoldingTheMostGivesWayToOneHoldingLess) {
  struct Case {
    const char* name;
    std::vector<Held> items;
    ShareKey asking;
    std::size_t amount;
    Scope scope;
    // The id of the item expected to give way, or nullopt when nobody should.
    std::optional<std::uint64_t> giver;
  };
  const ShareKey flood_a{"127.0.0.1", kNew, "flood-a"};
  const ShareKey flood_b{"127.0.0.1", kNew, "flood-b"};
  // Same address and holder as victim_old, but a different group, so the two are weighed in
  // different shares.
  const ShareKey victim_new{"127.0.0.1", kNew, "victim"};
  const ShareKey victim_old{"127.0.0.1", "", "victim"};
  const Case cases[] = {
      {"a new identity on the flood's own address: the flood's oldest item",
       {{flood_a, 100}, {flood_a, 100}, {flood_b, 50}}, victim_new, 10, Scope::Group, 1},
      {"an older identity on that address: the new identities' heaviest",
       {{flood_b, 50}, {flood_a, 100}, {flood_a, 100}}, victim_old, 10, Scope::Address, 2},
      {"another address holding more: its heaviest sender",
       {{{"127.0.0.2", "", "x"}, 30}, {{"127.0.0.3", "", "y"}, 200}, {{"127.0.0.3", "", "z"}, 20}},
       victim_old, 10, Scope::All, 2},
      {"the asker's address holds the most, a sender in it more than the asker",
       {{{"127.0.0.2", "", "x"}, 30}, {victim_old, 5}, {flood_a, 100}}, victim_old, 10, Scope::All, 3},
      {"the asker holds the most: nobody", {{victim_new, 100}, {flood_a, 20}}, victim_new, 10, Scope::Group, std::nullopt},
      {"the heaviest holds no more than the asker will: nobody",
       {{victim_new, 10}, {flood_a, 20}}, victim_new, 10, Scope::Group, std::nullopt},
      {"just more than the asker will: it gives way", {{victim_new, 10}, {flood_a, 21}}, victim_new, 10, Scope::Group, 2},
      {"a full address gives way only inside itself",
       {{{"127.0.0.2", "", "x"}, 500}, {victim_old, 5}, {flood_a, 8}}, victim_old, 1, Scope::Address, 3},
      {"an empty store: nobody", {}, victim_old, 1, Scope::All, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FairShare shares = holding(c.items);
    // EXPECT lets the remaining cases run after a mismatch, and the trace names the one that
    // failed.
    EXPECT_EQ(shares.giver(c.asking, c.amount, c.scope), c.giver);
  }
}

// What each level holds follows every add and remove, a holder counts across addresses, and a store
// whose items all went holds nothing at any level.
TEST(FairShare, EveryAmountCountedInIsCountedOut) {
  // The fixed seed replays the same sequence of adds and removes on each run.
  std::mt19937 random(7);
  const std::vector<ShareKey> keys = {
      {"127.0.0.1", kNew, "a"}, {"127.0.0.1", kNew, "b"}, {"127.0.0.1", "", "c"},
      {"127.0.0.2", "", "c"},   {"127.0.0.2", kNew, "d"}, {"", "", "e"},
  };
  FairShare shares;
  std::vector<std::pair<std::uint64_t, Held>> live;
  std::uint64_t next = 1;
  for (int step = 0; step < 2000; ++step) {
    // About two steps in three add, so the store keeps growing while removals hit items of any
    // age.
    if (live.empty() || random() % 3 != 0) {
      const Held held{keys[random() % keys.size()], 1 + random() % 50};
      shares.add(next, held.key, held.amount);
      live.emplace_back(next++, held);
    } else {
      const std::size_t at = random() % live.size();
      // The id is read from `live`, so this must come before the erase.
      shares.remove(live[at].first);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // The recount walks all live items, so it runs only on every hundredth step.
    if (step % 100 != 0) continue;
    std::size_t total = 0, c_total = 0, address_1 = 0, new_2 = 0;
    for (const auto& [id, held] : live) {
      total += held.amount;
      if (held.key.holder == "c") c_total += held.amount;
      if (held.key.address == "127.0.0.1") address_1 += held.amount;
      if (held.key.address == "127.0.0.2" && held.key.group == kNew) new_2 += held.amount;
    }
    ASSERT_EQ(shares.total(), total);
    ASSERT_EQ(shares.held_by("c"), c_total);
    ASSERT_EQ(shares.held_in(Scope::Address, keys[0]), address_1);
    ASSERT_EQ(shares.held_in(Scope::Group, keys[4]), new_2);
  }
  // `live` itself is left filled; only the store is emptied.
  for (const auto& [id, held] : live) shares.remove(id);
  EXPECT_EQ(shares.total(), 0u);
  EXPECT_EQ(shares.items(), 0u);
  EXPECT_EQ(shares.held_by("c"), 0u);
  EXPECT_EQ(shares.giver(keys[0], 1, Scope::All), std::nullopt);
  // At most 2000 ids were handed out, so this one was never added.
  shares.remove(12345);  // unknown: ignored
}

}  // namespace
}  // namespace dev_server
