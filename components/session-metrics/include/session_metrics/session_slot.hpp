// SessionSlot: the text that every metrics record carries as its session_id.
#pragma once

#include <memory>
#include <string>

#include "base/named_mutex.hpp"

namespace node {

// Shared by reference counting between the engine, its queues, the sampler and the record producers.
// Any thread may call get(). The text never changes after construction.
class SessionSlot {
 public:
  explicit SessionSlot(std::string text) : text_("session slot", std::move(text)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // get() copies the text. A poisoned lock stops the calling thread ("session slot poisoned").
  std::string get() { return *text_.lock(); }

 private:
  base::Guarded<std::string> text_;
};

using SharedSessionSlot = std::shared_ptr<SessionSlot>;

}  // namespace node
