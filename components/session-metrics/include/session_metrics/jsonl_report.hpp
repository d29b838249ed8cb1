// JSON-lines metrics report: one file per engine run, written by its own thread "jsonl-writer".
//
// Producers hold JsonlSink objects; record() only moves the record into the writer queue (65,536
// records; when full or when the writer has ended the record is discarded) and wakes nobody until the
// queue is half full. The writer takes what came every 20 ms while records come and every 200 ms
// when none came, serialises, buffers, writes the buffer out at least once per flush interval
// (checked at each of those turns, so that a process that is killed loses about that much), rotates files
// at a size limit and, once the report and every sink are released, drains the queue and closes the file.
// Whoever releases the last of them joins "jsonl-writer" after that drain, so a process that exits
// right afterwards keeps the end of its report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "session_metrics/record_sink.hpp"

namespace node {

inline constexpr std::size_t kJsonlBufferBytes = 0x100000;             // 1 MiB
inline constexpr std::uint64_t kJsonlRotateBytes = 128ull << 20;       // 128 MiB per file
inline constexpr std::size_t kJsonlQueueRecords = 65536;
inline constexpr std::chrono::milliseconds kJsonlDefaultFlush{1000};
inline constexpr std::chrono::milliseconds kJsonlIdleCheck{200};
inline constexpr std::chrono::milliseconds kJsonlBusyDrain{20};
inline constexpr const char* kFlushEnvVar = "OV_METRICS_FLUSH_MS";

struct JsonlReportOptions {
  std::size_t buffer_bytes = kJsonlBufferBytes;
  std::chrono::milliseconds default_flush_interval = kJsonlDefaultFlush;
  // Tests lower the rotation limit; the report rotates once a file holds at least this many bytes.
  std::uint64_t rotate_bytes = kJsonlRotateBytes;
};

// parse_flush_interval() reads a value of OV_METRICS_FLUSH_MS: a whole unsigned 64-bit decimal number
// of milliseconds, optionally preceded by one "+" (0 switches timed flushing off). Anything else
// (absent, empty, blanks, units, signs other than one leading "+", too large) gives `fallback`.
std::chrono::milliseconds parse_flush_interval(const char* value, std::chrono::milliseconds fallback);

// choose_report_path() is "<folder>/<stem>.jsonl", or the first of "<stem>-1.jsonl", "<stem>-2.jsonl"...
// with no file system entry (a dangling symbolic link counts as taken).
std::filesystem::path choose_report_path(const std::filesystem::path& folder, std::string_view stem);

namespace jsonl_internal {
class Sender;
}  // namespace jsonl_internal

// An open report. Move-only; copies of its sending end live in its sinks.
class JsonlReport {
 public:
  // open() creates the folder (and its parents), picks the file name, reads OV_METRICS_FLUSH_MS and
  // starts "jsonl-writer", which creates the file. Fails only when the folder cannot be created.
  // A thread that cannot be started stops the calling thread ("spawn writer").
  static base::Result<JsonlReport> open(const std::filesystem::path& folder, std::string_view stem,
                                        const JsonlReportOptions& options = {});

  // The full path of the report's first file; rotated files append ".1", ".2", ...
  const std::filesystem::path& first_path() const { return first_path_; }
  // The flush interval in force (0: timed flushing is off).
  std::chrono::milliseconds flush_interval() const { return flush_interval_; }

 private:
  friend class JsonlSink;
  JsonlReport(std::shared_ptr<jsonl_internal::Sender> sender, std::filesystem::path first_path,
              std::chrono::milliseconds flush_interval)
      : sender_(std::move(sender)), first_path_(std::move(first_path)), flush_interval_(flush_interval) {}

  std::shared_ptr<jsonl_internal::Sender> sender_;
  std::filesystem::path first_path_;
  std::chrono::milliseconds flush_interval_;
};

// open_jsonl_report() is JsonlReport::open with a 1 MiB buffer and a default flush interval of 1 s.
base::Result<JsonlReport> open_jsonl_report(const std::filesystem::path& folder, std::string_view stem);

// A producer's handle on a report's writer queue. Copyable; any thread may use it.
class JsonlSink final : public RecordSink {
 public:
  explicit JsonlSink(const JsonlReport& report) : sender_(report.sender_) {}
  void record(MetricRecord record) override;

 private:
  std::shared_ptr<jsonl_internal::Sender> sender_;
};

}  // namespace node
