#include "session_metrics/jsonl_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/favour.hpp"
#include "base/named_mutex.hpp"
#include "base/thread.hpp"
#include "jsonl_channel.hpp"
#include "report_writer.hpp"

namespace node {

namespace fs = std::filesystem;

std::chrono::milliseconds parse_flush_interval(const char* value, std::chrono::milliseconds fallback) {
  if (value == nullptr) return fallback;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t ms = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return fallback;
  // Beyond what a millisecond count can hold the interval would never elapse anyway.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

fs::path choose_report_path(const fs::path& folder, std::string_view stem) {
  auto taken = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  fs::path candidate = folder / (std::string(stem) + ".jsonl");
  for (std::uint64_t n = 1; taken(candidate); ++n) {
    candidate = folder / (std::string(stem) + "-" + std::to_string(n) + ".jsonl");
  }
  return candidate;
}

namespace jsonl_internal {

namespace {

void run_writer(const std::shared_ptr<Channel>& channel, const fs::path& path, int fd, const JsonlReportOptions& options,
                std::chrono::milliseconds flush_interval) {
  ReportWriter writer = ReportWriter::adopt(path, fd, options.buffer_bytes, options.rotate_bytes, flush_interval,
                                            base::monotonic_now());
  std::deque<MetricRecord> batch;
  // Senders do not wake the writer for each record: while records come it drains them every
  // kJsonlBusyDrain, in small batches, and when none came it looks again after kJsonlIdleCheck; never
  // later than a timed flush is due.
  const auto bounded = [&](std::chrono::milliseconds wait) {
    return flush_interval.count() > 0 ? std::min(wait, flush_interval) : wait;
  };
  bool gone = false;
  bool busy = false;
  while (!gone) {
    gone = !channel->drain_until(batch, base::monotonic_now() + bounded(busy ? kJsonlBusyDrain : kJsonlIdleCheck));
    busy = !batch.empty();
    if (gone) {
      for (const auto& record : batch) writer.write_draining(record);
    } else if (!batch.empty()) {
      for (const auto& record : batch) writer.write(record, base::monotonic_now());
    } else {
      writer.on_quiet(base::monotonic_now());
    }
    batch.clear();
  }
  writer.finish();
  channel->close_receiver();  // later records are dropped at once
}

}  // namespace
}  // namespace jsonl_internal

base::Result<JsonlReport> JsonlReport::open(const fs::path& folder, std::string_view stem,
                                            const JsonlReportOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::io_error("create metrics folder " + folder.string() + ": " + ec.message());
  // Created here, on the caller's thread, so that a report opened right after takes another name.
  ORV_ASSIGN_OR_RETURN(auto created, jsonl_internal::create_first_report_file(folder, stem));
  // Plain names: a lambda cannot capture structured bindings in every compiler the project builds with.
  fs::path path = std::move(created.first);
  const int fd = created.second;
  const auto interval = parse_flush_interval(std::getenv(kFlushEnvVar), options.default_flush_interval);

  auto channel = jsonl_internal::new_channel();
  auto sender = std::make_shared<jsonl_internal::Sender>(channel);
  std::jthread writer;
  try {
    writer = base::spawn_named("jsonl-writer", [channel, path, fd, options, interval] {
      // Writing the report is no part of the picture's path, whatever thread opened it.
      base::unfavour_current_thread();
      jsonl_internal::run_writer(channel, path, fd, options, interval);
    });
  } catch (const base::InvariantBroken&) {
    ::close(fd);
    base::broken_invariant("spawn writer");
  }
  sender->set_writer(std::move(writer));
  return JsonlReport(std::move(sender), std::move(path), interval);
}

base::Result<JsonlReport> open_jsonl_report(const fs::path& folder, std::string_view stem) {
  return JsonlReport::open(folder, stem, JsonlReportOptions{});
}

void JsonlSink::record(MetricRecord record) { sender_->send(std::move(record)); }

}  // namespace node
