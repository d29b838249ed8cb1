#include <utility>  // Boost 1.74's Asio headers use std::exchange without including it

#include "asio_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <latch>
#include <optional>

#include "base/favour.hpp"
#include "base/thread.hpp"
#include "rtc/sctp/association.hpp"
#include "stack_rehearsal.hpp"

namespace transport {

namespace asio = boost::asio;

struct AsioRuntime::Context {
  // The process's SCTP stack stays up while the runtime lives: the rehearsal's association is not
  // the last to leave it, which would stop it and make the session's association start it again.
  rtc::sctp::StackReference sctp_stack;
  asio::io_context io{kWorkerCount};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::vector<std::thread::id> worker_ids;  // written before the workers run anything
};

AsioRuntime::AsioRuntime() : context_(std::make_unique<Context>()) {}

base::Result<std::unique_ptr<AsioRuntime>> AsioRuntime::start() {
  std::unique_ptr<AsioRuntime> runtime(new AsioRuntime());
  // Each worker rehearses a set-up before it serves (stack_rehearsal.hpp), and the runtime is handed
  // out once both have: no task of the transport waits behind a rehearsal.
  auto rehearsed = std::make_shared<std::latch>(kWorkerCount);
  int started = 0;
  try {
    for (; started < kWorkerCount; ++started) {
      runtime->workers_.push_back(base::spawn_named(kWorkerThreadName, [io = &runtime->context_->io, rehearsed] {
        // Every packet of a session passes through these two threads.
        base::favour_current_thread();
        rehearse_set_up();  // a failed rehearsal only leaves the first set-up slower
        rehearsed->count_down();
        io->run();
      }));
      runtime->context_->worker_ids.push_back(runtime->workers_.back().get_id());
    }
  } catch (const std::exception& e) {
    rehearsed->count_down(kWorkerCount - started);  // the workers that did start still rehearse
    return base::internal_error(std::string("cannot start worker thread: ") + e.what());
  }
  rehearsed->wait();
  return runtime;
}

AsioRuntime::~AsioRuntime() {
  stopped_ = true;
  context_->work.reset();
  context_->io.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::vector<std::shared_ptr<RuntimeService>> kept;
  {
    std::lock_guard lock(kept_mutex_);
    kept.swap(kept_);
  }
  for (auto& service : kept) service->shutdown();
  kept.clear();
  context_.reset();  // destroys the handlers still queued, without running them
}

void AsioRuntime::post(Task task) {
  if (stopped_) return;
  asio::post(context_->io, std::move(task));
}

std::shared_ptr<TimerHandle> AsioRuntime::post_after(base::Duration delay, Task task) {
  auto handle = std::make_shared<TimerHandle>();
  if (stopped_) return handle;
  auto timer = std::make_shared<asio::steady_timer>(context_->io, delay);
  timer->async_wait([timer, handle, task = std::move(task)](const boost::system::error_code& error) {
    if (!error && !handle->cancelled()) task();
  });
  return handle;
}

void AsioRuntime::keep(std::shared_ptr<RuntimeService> service) {
  std::lock_guard lock(kept_mutex_);
  kept_.push_back(std::move(service));
}

asio::io_context& AsioRuntime::context() { return context_->io; }

bool AsioRuntime::on_worker() const {
  const auto self = std::this_thread::get_id();
  for (const auto& id : context_->worker_ids) {
    if (id == self) return true;
  }
  return false;
}

}  // namespace transport
