// The status file is replaced whole through a uniquely named temporary file (see the header).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/status_file.hpp"

namespace engine {

base::Status write_status_file(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temp = (folder / name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::io_error("status file: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return base::io_error("status file: " + why);
    }
    written += static_cast<std::size_t>(n);
  }
  // Readers run as the same user; the file keeps mkstemp's owner-only mode.
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return base::io_error("status file: " + why);
  }
  return {};
}

}  // namespace engine
