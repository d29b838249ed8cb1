/*
 * Turns metric records into JSON lines and sends them through a memory buffer to a report file,
 * which gives way to a numbered successor once it reaches a size limit. On the normal path a
 * record is formatted into a reused string, handed to the buffered file, and then the timed flush
 * and the rotation are checked, in that order. The open functions yield a raw descriptor, which
 * the buffered file owns from then on. Time comes in as an argument, so callers must pass instants
 * of one clock.
 */
#include "report_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "session_metrics/jsonl_report.hpp"

namespace node::jsonl_internal {

base::Result<int> open_report_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it has no effect on regular files.
  // The file is truncated only once it is known to be a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return base::io_error("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the very one truncated and
  // written afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::io_error("open " + path.string() + ": not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) {
    // close() may overwrite errno, so the truncate error is saved first.
    const int err = errno;
    ::close(fd);
    return base::io_error("truncate " + path.string() + ": " + std::strerror(err));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

base::Result<std::pair<std::filesystem::path, int>> create_first_report_file(const std::filesystem::path& folder,
                                                                              std::string_view stem) {
  while (true) {
    std::filesystem::path path = choose_report_path(folder, stem);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{std::move(path), fd};
    // Only a name taken between the choice and the open leads to another try; any other error,
    // such as a denied permission, ends the loop.
    if (errno != EEXIST) return base::io_error("create " + path.string() + ": " + std::strerror(errno));
  }
}

// A capacity of 0 becomes 1, and reserving it up front spares write() from growing the string.
BufferedFile::BufferedFile(int fd, std::size_t buffer_bytes) : fd_(fd), capacity_(buffer_bytes == 0 ? 1 : buffer_bytes) {
  buffer_.reserve(capacity_);
}

BufferedFile::~BufferedFile() { close(); }

// The source is left with descriptor -1, which turns its later calls and its destructor into
// no-ops and keeps the descriptor from being closed twice.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), capacity_(other.capacity_), buffer_(std::move(other.buffer_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is flushed and closed first; overwriting it would leak it and
    // lose its buffered bytes.
    close();
    fd_ = std::exchange(other.fd_, -1);
    capacity_ = other.capacity_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void BufferedFile::write(std::string_view text) {
  if (fd_ < 0) return;
  // The buffer never holds more than capacity_, so the subtraction cannot wrap. With capacity 8
  // and 3 bytes held, a text of 5 still fits and one of 6 forces a flush.
  if (text.size() <= capacity_ - buffer_.size()) {
    buffer_.append(text);
    return;
  }
  flush();
  if (text.size() >= capacity_) {
    write_fully(text);
  } else {
    buffer_.append(text);
  }
}

void BufferedFile::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  write_fully(buffer_);
  buffer_.clear();
}

void BufferedFile::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

void BufferedFile::write_fully(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored; the next record tries again
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Result<ReportWriter> ReportWriter::create(std::filesystem::path first_path, std::size_t buffer_bytes,
                                                std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval,
                                                base::Instant now) {
  ORV_ASSIGN_OR_RETURN(int fd, open_report_file(first_path));
  return ReportWriter(std::move(first_path), BufferedFile(fd, buffer_bytes), buffer_bytes, rotate_bytes,
                      flush_interval, now);
}

ReportWriter ReportWriter::adopt(std::filesystem::path first_path, int fd, std::size_t buffer_bytes,
                                 std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval,
                                 base::Instant now) {
  return ReportWriter(std::move(first_path), BufferedFile(fd, buffer_bytes), buffer_bytes, rotate_bytes, flush_interval,
                      now);
}

ReportWriter::ReportWriter(std::filesystem::path first_path, BufferedFile file, std::size_t buffer_bytes,
                           std::uint64_t rotate_bytes, std::chrono::milliseconds flush_interval, base::Instant now)
    : first_path_(std::move(first_path)),
      file_(std::move(file)),
      buffer_bytes_(buffer_bytes),
      rotate_bytes_(rotate_bytes),
      flush_interval_(flush_interval),
      last_flush_(now) {}

void ReportWriter::append_line(const MetricRecord& record) {
  line_.clear();
  append_json_line(record, line_);
  line_ += '\n';
  file_.write(line_);
  // Counts bytes handed to the buffer, not bytes on disk, so rotation does not depend on when
  // flushes happen.
  bytes_in_file_ += line_.size();
}

void ReportWriter::write(const MetricRecord& record, base::Instant now) {
  append_line(record);
  flush_when_due(now);
  // Checked after the whole line is in, so no line is split between two files.
  if (bytes_in_file_ >= rotate_bytes_) rotate();
}

void ReportWriter::write_draining(const MetricRecord& record) { append_line(record); }

void ReportWriter::on_quiet(base::Instant now) { flush_when_due(now); }

// Timed by the last write-out, not by the last record: a stream whose records come less than the
// interval apart would otherwise stay in the buffer until it fills (1 MiB, many seconds of frames),
// and a crash would lose all of it.
void ReportWriter::flush_when_due(base::Instant now) {
  if (flush_interval_.count() == 0) return;
  if (now - last_flush_ < flush_interval_) return;
  file_.flush();
  last_flush_ = now;
}

void ReportWriter::rotate() {
  // Names build on the first path, not the current one: r.jsonl is followed by r.jsonl.1, then
  // r.jsonl.2.
  std::filesystem::path next = first_path_;
  next += "." + std::to_string(rotation_ + 1);
  auto fd = open_report_file(next);
  if (!fd.ok()) return;  // keep writing to the current file; the next record tries the same index
  // Closing flushes the lines still buffered into the old file, and it happens only once the new
  // file is open.
  file_.close();
  file_ = BufferedFile(*fd, buffer_bytes_);
  ++rotation_;
  bytes_in_file_ = 0;
}

void ReportWriter::finish() { file_.close(); }

}  // namespace node::jsonl_internal
