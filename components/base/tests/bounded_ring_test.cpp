/*
 * Checks a fixed-capacity queue whose policy decides what happens to a push when it is full. One
 * table-driven test runs the same pushes and pops under both policies and compares contents,
 * counters and hook calls. The others cover who owns a refused item, returning a popped item to
 * the front, emptying the ring at once and a requested capacity of zero.
 */
#include "base/bounded_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using base::BoundedRing;
using base::FullPolicy;
using base::RingChange;

TEST(BoundedRing, FullPolicyDecidesWhichItemIsLost) {
  struct Case {
    FullPolicy policy;
    RingChange third;
    std::vector<int> left;
    std::uint64_t refused;
    std::uint64_t replaced;
  };
  const Case cases[] = {
      {FullPolicy::RejectNewest, RingChange::Refused, {1, 2}, 1, 0},
      {FullPolicy::ReplaceOldest, RingChange::Replaced, {2, 3}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_string(c.policy));
    std::vector<std::pair<RingChange, std::size_t>> seen;
    // The hook writes to seen, which is declared before the ring and so outlives it.
    BoundedRing<int> ring(2, c.policy, [&](RingChange change, std::size_t depth) { seen.emplace_back(change, depth); });
    EXPECT_EQ(ring.push(1), RingChange::Pushed);
    EXPECT_EQ(ring.push(2), RingChange::Pushed);
    int third = 3;
    // The ring already holds its two items, so this push is the one the policy decides.
    EXPECT_EQ(ring.push(std::move(third)), c.third);
    std::vector<int> left;
    while (auto item = ring.pop()) left.push_back(*item);
    EXPECT_EQ(left, c.left);
    EXPECT_FALSE(ring.pop());  // empty: no change, no hook call

    const auto& counters = ring.counters();
    EXPECT_EQ(counters.refused, c.refused);
    EXPECT_EQ(counters.replaced, c.replaced);
    // A refused push is not counted as pushed, while a replacing one is, and also counts as
    // replaced.
    EXPECT_EQ(counters.pushed, c.policy == FullPolicy::RejectNewest ? 2u : 3u);
    // The item dropped by ReplaceOldest does not count as popped.
    EXPECT_EQ(counters.popped, 2u);
    EXPECT_EQ(counters.high_water, 2u);
    // The hook saw every push and pop with the depth after it.
    const std::vector<std::pair<RingChange, std::size_t>> expected = {
        {RingChange::Pushed, 1}, {RingChange::Pushed, 2}, {c.third, 2}, {RingChange::Popped, 1}, {RingChange::Popped, 0}};
    // The third push reports depth 2 under both policies, because the ring stays full either way.
    EXPECT_EQ(seen, expected);
  }
}

TEST(BoundedRing, RefusedItemStaysWithTheCaller) {
  BoundedRing<std::string> ring(1, FullPolicy::RejectNewest);
  ASSERT_EQ(ring.push(std::string("kept")), RingChange::Pushed);
  // A moved-from long string would normally be left empty, so the check below shows that a
  // refusing push did not move it.
  std::string refused = "a message long enough to live on the heap";
  EXPECT_EQ(ring.push(std::move(refused)), RingChange::Refused);
  EXPECT_EQ(refused, "a message long enough to live on the heap");
}

TEST(BoundedRing, PutBackGoesFirstAndTakeAllEmpties) {
  BoundedRing<int> ring(2, FullPolicy::RejectNewest);
  ring.push(1);
  ring.push(2);
  auto first = ring.pop();
  ASSERT_TRUE(first);
  ring.put_back(*first);  // its consumer could not use it yet: it keeps its place
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.take_all(), (std::deque<int>{1, 2}));
  EXPECT_TRUE(ring.empty());

  // A requested capacity of zero is raised to one, so the second push replaces the first item.
  BoundedRing<int> at_least_one(0, FullPolicy::ReplaceOldest);
  EXPECT_EQ(at_least_one.capacity(), 1u);
  at_least_one.push(1);
  EXPECT_EQ(at_least_one.push(2), RingChange::Replaced);
  EXPECT_EQ(at_least_one.pop(), 2);
}

}  // namespace
