// AsioRuntime: the transport's asynchronous runtime: one Boost.Asio io_context run by exactly two
// worker threads named "ov-transport", with posting, timers and the owner list of long-lived tasks.
//
// Each worker rehearses a set-up in memory before it serves (stack_rehearsal.hpp) and start()
// returns once both have, so the cost a fresh process pays for its first set-up is paid while the
// transport is built, before the offer, and not between the answer and the open channels. The
// runtime holds the process's SCTP stack while it lives.
//
// Destruction stops the context, joins both workers (it must not run on one of them), releases the
// objects it was asked to keep, and then destroys the context with whatever handlers were still
// queued: no task runs after it returns. Only the driver's translation unit sees the context itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "executor.hpp"

namespace boost::asio {
class io_context;
}

namespace transport {

inline constexpr const char* kWorkerThreadName = "ov-transport";

// A long-lived object that lives on the runtime (a driver loop). shutdown() runs once the workers
// have stopped and before the context goes: it closes the object's sockets and timers and lets go of
// what it holds, so nothing of it outlives the context.
class RuntimeService {
 public:
  virtual ~RuntimeService() = default;
  virtual void shutdown() = 0;
};
inline constexpr int kWorkerCount = 2;

class AsioRuntime final : public Executor {
 public:
  // start() runs the two workers and returns when both have rehearsed; "cannot start worker thread"
  // when the system refuses one.
  static base::Result<std::unique_ptr<AsioRuntime>> start();
  ~AsioRuntime() override;
  AsioRuntime(const AsioRuntime&) = delete;
  AsioRuntime& operator=(const AsioRuntime&) = delete;

  void post(Task task) override;
  std::shared_ptr<TimerHandle> post_after(base::Duration delay, Task task) override;

  // keep() holds `service` until the workers have stopped, then shuts it down.
  void keep(std::shared_ptr<RuntimeService> service);

  boost::asio::io_context& context();
  // on_worker() is true on one of this runtime's workers.
  bool on_worker() const;

 private:
  AsioRuntime();
  struct Context;
  std::unique_ptr<Context> context_;
  std::atomic<bool> stopped_{false};
  std::vector<std::jthread> workers_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<RuntimeService>> kept_;  // guarded by kept_mutex_
};

}  // namespace transport
