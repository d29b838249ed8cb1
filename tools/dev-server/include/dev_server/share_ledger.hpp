// ShareLedger: the bytes that each sender (by a key: its token, its device or its client's address)
// holds in a store, so that one sender gets a bounded share of it. Stored items keep the slot of their
// sender and give their bytes back through it; a key that holds nothing is forgotten.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace dev_server {

class ShareLedger {
 public:
  // A slot stays valid until every byte added through it was released.
  using Slot = std::map<std::string, std::size_t>::iterator;

  std::size_t held(const std::string& key) const {
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }
  Slot add(const std::string& key, std::size_t bytes) {
    Slot slot = held_.try_emplace(key, 0).first;
    slot->second += bytes;
    return slot;
  }
  void release(Slot slot, std::size_t bytes) {
    slot->second -= bytes;
    if (slot->second == 0) held_.erase(slot);
  }
  std::size_t keys() const { return held_.size(); }

 private:
  std::map<std::string, std::size_t> held_;  // by key
};

}  // namespace dev_server
