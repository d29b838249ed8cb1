// The file side of a JSON-lines report: buffering, timed flush and rotation, driven by the
// "jsonl-writer" thread with the current instant passed in (so tests drive it on a virtual clock).
// Internal to session_metrics; one thread owns a ReportWriter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include <string_view>
#include <utility>

#include "session_metrics/metric_record.hpp"

namespace node::jsonl_internal {

// open_report_file() creates or truncates a regular file for writing without following a symbolic
// link at `path` (O_NOFOLLOW); anything but a regular file there is refused. Returns the descriptor.
base::Result<int> open_report_file(const std::filesystem::path& path);

// create_first_report_file() creates the first free name of choose_report_path() exclusively
// (O_EXCL): when another report or anything else takes the chosen name first, the next name is
// chosen. Returns the path and the descriptor.
base::Result<std::pair<std::filesystem::path, int>> create_first_report_file(const std::filesystem::path& folder,
                                                                              std::string_view stem);

// A file descriptor with a write buffer of fixed size. Write errors are ignored, as the report asks.
class BufferedFile {
 public:
  BufferedFile(int fd, std::size_t buffer_bytes);
  ~BufferedFile();
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // write() copies `text` into the buffer when it fits, else writes the buffer out first; a text at
  // least as long as the whole buffer then goes straight to the file.
  void write(std::string_view text);
  void flush();
  // close() flushes and closes; later calls do nothing.
  void close();

 private:
  void write_fully(std::string_view bytes);
  int fd_ = -1;
  std::size_t capacity_ = 0;
  std::string buffer_;
};

class ReportWriter {
 public:
  // create() opens the first file. `flush_interval` 0 switches the timed flush off.
  static base::Result<ReportWriter> create(std::filesystem::path first_path, std::size_t buffer_bytes,
                                           std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval,
                                           base::Instant now);
  // adopt() writes to a first file already open as `fd` (which it owns from now on).
  static ReportWriter adopt(std::filesystem::path first_path, int fd, std::size_t buffer_bytes,
                            std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval, base::Instant now);

  // write() appends the record's line, writes the buffer out when the last write-out is at least
  // the flush interval ago (so that a process that dies loses at most that much of a steady stream),
  // then rotates when the current file has reached the limit.
  void write(const MetricRecord& record, base::Instant now);
  // write_draining() appends without rotating (the final drain).
  void write_draining(const MetricRecord& record);
  // on_quiet() is called after a wait for records ran out: writes the buffer out once the last
  // write-out is at least the flush interval ago.
  void on_quiet(base::Instant now);
  // finish() flushes and closes the current file.
  void finish();

  std::uint32_t rotation_index() const { return rotation_; }
  std::uint64_t bytes_in_file() const { return bytes_in_file_; }

 private:
  ReportWriter(std::filesystem::path first_path, BufferedFile file, std::size_t buffer_bytes,
               std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval, base::Instant now);
  void append_line(const MetricRecord& record);
  void flush_when_due(base::Instant now);
  void rotate();

  std::filesystem::path first_path_;
  BufferedFile file_;
  std::size_t buffer_bytes_;
  std::uint64_t rotate_bytes_;
  std::chrono::milliseconds flush_interval_;
  base::Instant last_flush_;  // when the buffer was last written out (or the writer made)
  std::uint64_t bytes_in_file_ = 0;
  std::uint32_t rotation_ = 0;
  std::string line_;  // reused per record
};

}  // namespace node::jsonl_internal
