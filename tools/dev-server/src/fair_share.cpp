/*
 * Keeps amounts held by items in a tree of address, group and holder, and picks whose item should
 * give way when another sender asks for room. add() and remove() carry an amount from the holder
 * up to the root through change(), which also keeps each parent's by_held ordering in step.
 * giver() walks that ordering from the top down and only names an item; it removes nothing.
 */
#include "dev_server/fair_share.hpp"

#include <array>

namespace dev_server {

FairShare::Children::iterator FairShare::child(Node& node, const std::string& key) {
  return node.children.try_emplace(key).first;
}

// May erase the node behind `it`, so callers must not use that iterator after a removal. A node
// with a zero total stays while it has children or items, because items_ keeps iterators to it.
void FairShare::change(Node& parent, Children::iterator it, std::size_t amount, bool add) {
  Node& node = it->second;
  // by_held is keyed by the total, so the old pair must go before held changes; for a new child
  // this erases nothing.
  parent.by_held.erase({node.held, it->first});
  node.held = add ? node.held + amount : node.held - amount;
  if (node.held == 0 && node.children.empty() && node.own_items.empty()) {
    parent.children.erase(it);
    return;
  }
  parent.by_held.emplace(node.held, it->first);
}

const FairShare::Node* FairShare::find(const Node& node, const std::string& key) {
  auto it = node.children.find(key);
  return it == node.children.end() ? nullptr : &it->second;
}

void FairShare::add(std::uint64_t item, const ShareKey& key, std::size_t amount) {
  if (items_.contains(item)) return;
  const auto address = child(root_, key.address);
  const auto group = child(address->second, group_of(key));
  const auto holder = child(group->second, key.holder);
  // Goes in before change(), which would otherwise erase a new holder when the amount is zero.
  holder->second.own_items.insert(item);
  change(group->second, holder, amount, true);
  change(address->second, group, amount, true);
  change(root_, address, amount, true);
  root_.held += amount;
  by_holder_[key.holder] += amount;
  items_.emplace(item, Item{address, group, holder, amount});
}

void FairShare::remove(std::uint64_t item) {
  auto it = items_.find(item);
  if (it == items_.end()) return;
  // Copied because the erase below destroys the stored entry.
  const Item held = it->second;
  items_.erase(it);
  auto holder_total = by_holder_.find(held.holder->first);
  if ((holder_total->second -= held.amount) == 0) by_holder_.erase(holder_total);
  // From the holder up: a node left holding nothing leaves its parent before the parent changes.
  held.holder->second.own_items.erase(item);
  change(held.group->second, held.holder, held.amount, false);
  change(held.address->second, held.group, held.amount, false);
  change(root_, held.address, held.amount, false);
  root_.held -= held.amount;
}

std::size_t FairShare::held_by(const std::string& holder) const {
  auto it = by_holder_.find(holder);
  return it == by_holder_.end() ? 0 : it->second;
}

std::size_t FairShare::held_in(Scope scope, const ShareKey& key) const {
  if (scope == Scope::All) return root_.held;
  const Node* address = find(root_, key.address);
  if (address == nullptr || scope == Scope::Address) return address ? address->held : 0;
  const Node* group = find(*address, group_of(key));
  return group ? group->held : 0;
}

// At each level the heaviest child gives way only if it still exceeds the asker's child with
// `amount` added: asking 10 while holding 30, a rival at 50 gives way (50 > 40), one at 40 does
// not. Otherwise the search moves into the asker's own branch.
std::optional<std::uint64_t> FairShare::giver(const ShareKey& asking, std::size_t amount, Scope scope) const {
  // The asker's path below the top of the scope, one key per level.
  const std::array<const std::string*, 3> path{&asking.address, &group_of(asking), &asking.holder};
  // The top of the scope: the root, the asker's address or the asker's group there.
  const std::size_t top = scope == Scope::All ? 0 : scope == Scope::Address ? 1 : 2;
  const Node* node = &root_;
  std::size_t level = 0;
  for (; level < top; ++level) {
    node = find(*node, *path[level]);
    if (node == nullptr) return std::nullopt;
  }
  for (; level < path.size(); ++level) {
    if (node->by_held.empty()) return std::nullopt;
    const auto& [most, heaviest] = *node->by_held.rbegin();
    const Node* mine = find(*node, *path[level]);
    const std::size_t mine_held = mine ? mine->held : 0;
    if (heaviest != *path[level] && most > mine_held + amount) {
      // Down to the sender holding the most under the child that gives way.
      const Node* giving = find(*node, heaviest);
      for (std::size_t below = level + 1; below < path.size(); ++below) {
        giving = find(*giving, giving->by_held.rbegin()->second);
      }
      return *giving->own_items.begin();
    }
    // With nothing held here, the asker has no branch to search further down.
    if (mine == nullptr) return std::nullopt;
    node = mine;
  }
  return std::nullopt;
}

}  // namespace dev_server
