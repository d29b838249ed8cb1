/*
 * Asks a thread to stop, then joins it if it ends within the limit and detaches it if not.
 */
#include "app_core/owned_thread.hpp"

#include <string>

#include "base/log.hpp"

namespace app_core {

bool stop_owned_thread(OwnedThread& t, std::string_view name, base::Duration limit) {
  if (!t.thread.joinable()) return true;
  t.thread.request_stop();
  // Without a valid future there is nothing to time, so the join waits without a limit.
  if (!t.ended.valid() || t.ended.wait_for(limit) == std::future_status::ready) {
    t.thread.join();
    return true;
  }
  base::diag("[shell] ", "thread " + std::string(name) + " did not end in time; the process ends without it");
  t.thread.detach();
  return false;
}

}  // namespace app_core
