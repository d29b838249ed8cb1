#include "failure_log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log.hpp"

namespace dev_server {

void log_failure(const char* what, const std::exception* error) noexcept {
  char line[512];
  const char* why = "an unknown error";
  try {
    if (error != nullptr) why = error->what();
  } catch (...) {
  }
  // snprintf with %s formats into the buffer without allocating.
  std::snprintf(line, sizeof line, "%s failed: %s", what, why);
  try {
    base::diag("[dev-server] ", line);
    return;
  } catch (...) {
    // No memory for the diagnostics' own line: straight to standard error, as it stands.
  }
  constexpr char kPrefix[] = "[dev-server] ";
  const std::size_t length = std::strlen(line);
  line[length < sizeof line - 1 ? length : sizeof line - 2] = '\n';
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  written = ::write(STDERR_FILENO, line, (length < sizeof line - 1 ? length : sizeof line - 2) + 1);
}

void log_current_failure(const char* what) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    log_failure(what, &e);
  } catch (...) {
    log_failure(what, nullptr);
  }
}

}  // namespace dev_server
