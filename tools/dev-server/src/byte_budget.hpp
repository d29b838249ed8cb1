// ByteBudget: bytes that the server holds for its clients, bounded together: what waits to be written
// to them, or what they are sending. When more would pass the bound, what has held its bytes longest
// (a client that reads least lately, or that is slowest to finish what it sends) lets them go and its
// connection is closed. Server thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <utility>

namespace dev_server {

// What holds bytes for one client, as a budget sees it.
class HeldBytes {
 public:
  virtual ~HeldBytes() = default;
  // The bytes that drop() would let go, and since when the oldest of them are held.
  virtual std::size_t releasable_bytes() const = 0;
  virtual std::chrono::steady_clock::time_point held_since() const = 0;
  // drop() closes the client's connection and counts the bytes no more.
  virtual void drop() = 0;
};

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  void join(HeldBytes* holder) { holders_.insert(holder); }
  void leave(HeldBytes* holder) { holders_.erase(holder); }
  void add(std::size_t bytes) { total_ += bytes; }
  void release(std::size_t bytes) { total_ -= bytes; }

  // make_room() drops the holders whose bytes are held longest until `bytes` more fit. False when
  // they fit only once `asking` itself went (it is then the one held longest), or not at all. Every
  // drop() lets its bytes go at once, so each turn makes room or ends.
  bool make_room(const HeldBytes* asking, std::size_t bytes) {
    while (total_ + bytes > limit_) {
      HeldBytes* oldest = nullptr;
      for (HeldBytes* holder : holders_) {
        if (holder->releasable_bytes() > 0 && (oldest == nullptr || holder->held_since() < oldest->held_since())) {
          oldest = holder;
        }
      }
      if (oldest == nullptr || oldest == asking) return false;
      oldest->drop();
    }
    return true;
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::set<HeldBytes*> holders_;
};

// Holding: the bytes held for one piece of work of one client (an HTTP answer being written, a request
// body or a WebSocket message being received); drop() lets them go and runs `close`. The budget must
// outlive it.
class Holding final : public HeldBytes {
 public:
  Holding(ByteBudget& budget, std::function<void()> close) : budget_(budget), close_(std::move(close)) {}
  ~Holding() override {
    release();
    if (joined_) budget_.leave(this);
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

  // hold() makes the bytes held `bytes` in all (never fewer), first making room; false when no room
  // can be made, and what was held stays.
  bool hold(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_.make_room(this, bytes - held_)) return false;
    if (held_ == 0) since_ = std::chrono::steady_clock::now();
    budget_.add(bytes - held_);
    held_ = bytes;
    if (!joined_) {
      budget_.join(this);
      joined_ = true;
    }
    return true;
  }
  // release() lets every byte held go; the next hold() starts anew.
  void release() {
    budget_.release(held_);
    held_ = 0;
  }

  std::size_t releasable_bytes() const override { return held_; }
  std::chrono::steady_clock::time_point held_since() const override { return since_; }
  void drop() override {
    release();
    if (close_) close_();
  }

 private:
  ByteBudget& budget_;
  std::function<void()> close_;
  std::size_t held_ = 0;
  std::chrono::steady_clock::time_point since_{};
  bool joined_ = false;
};

}  // namespace dev_server
