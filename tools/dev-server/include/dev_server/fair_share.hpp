// FairShare: what each sender holds in one store of the service (bytes of stored messages), so that
// no sender takes more than its share and, when a share or the whole store is full, the sender that
// holds the most gives way to one that holds little. No sockets, clocks or locks: its owner asks it
// and acts on the answer. Not thread-safe; its owner's thread only.
//
// Every item is charged to a key of three levels: the client address it came from, the sender's group
// and the sender itself. A sender's group is the sender alone, except for senders that came into being
// lately (an identity costs a client nothing to make): those from one address form one group, so that
// a client that makes itself new identities shares one group among them instead of holding a share
// with each. Local clients all come from loopback addresses, and any of them may send from any
// 127.x address: an address is no identity, only a level on the way down.
//
// Making room (giver()) within the scope that is full (a group, an address or the whole store) goes
// down from its top: at each level, the child holding the most gives way when it holds more than the
// asker's own child there will after the new item; otherwise the search goes on inside the asker's own
// child. Under the child that gives way, the sender holding the most gives its oldest item (the
// smallest id). An asker that holds the most at every level finds nobody to give way: nobody who holds
// less than it will ever loses an item to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace dev_server {

// The group key of the new identities of one address (no device id, token hash or address looks so).
inline constexpr std::string_view kNewIdentities = "*new";

// Who an item is charged to. An empty group means the holder is its own group.
struct ShareKey {
  std::string address;
  std::string group;
  std::string holder;
};

class FairShare {
 public:
  enum class Scope { Group, Address, All };

  // add() charges `amount` for `item` (an id unique in this store; ids that count up make the oldest
  // item the smallest) to `key`. An id already held is not charged again.
  void add(std::uint64_t item, const ShareKey& key, std::size_t amount);
  // remove() gives an item's amount back; an unknown id is ignored.
  void remove(std::uint64_t item);
  bool contains(std::uint64_t item) const { return items_.contains(item); }

  std::size_t total() const { return root_.held; }
  std::size_t items() const { return items_.size(); }
  // held_by(): what `holder` holds from every address together.
  std::size_t held_by(const std::string& holder) const;
  // held_in(): what the scope that `key` lies in holds: its group (at its address), its address, or all.
  std::size_t held_in(Scope scope, const ShareKey& key) const;

  // giver(): the item whose removal makes room for `amount` more from `asking` within its `scope`, or
  // none when nobody there holds more than the asker will (see the top of this file). Call it again
  // after each removal until the new item fits.
  std::optional<std::uint64_t> giver(const ShareKey& asking, std::size_t amount, Scope scope) const;

 private:
  struct Node;
  using Children = std::map<std::string, Node>;
  struct Node {
    std::size_t held = 0;
    Children children;                                      // by key
    std::set<std::pair<std::size_t, std::string>> by_held;  // the children by what they hold
    std::set<std::uint64_t> own_items;                      // a holder's items here, oldest first
  };
  struct Item {
    Children::iterator address, group, holder;
    std::size_t amount = 0;
  };

  static const std::string& group_of(const ShareKey& key) { return key.group.empty() ? key.holder : key.group; }
  // child(): `node`'s child `key`, made when absent.
  static Children::iterator child(Node& node, const std::string& key);
  // change(): what `it` (a child of `parent`) holds changes by `delta`; a child left holding nothing goes.
  static void change(Node& parent, Children::iterator it, std::size_t amount, bool add);
  static const Node* find(const Node& node, const std::string& key);

  Node root_;
  std::map<std::uint64_t, Item> items_;          // by id
  std::map<std::string, std::size_t> by_holder_;  // every address together
};

}  // namespace dev_server
