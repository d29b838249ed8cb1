// log_failure(): the one line the service writes when a piece of its work fails with an exception (a
// request, a connection, a link's message, a timer, the accept loop). It never throws: the failure it
// reports is often a failed allocation, and a report that allocated could fail again and end the loop
// that caught the first.
#pragma once

#include <exception>

namespace dev_server {

// Writes "[dev-server] <what> failed: <the exception's text>" (or "an unknown error" without one) as
// one line on standard error, through the diagnostics when they can take it, else with a fixed buffer.
void log_failure(const char* what, const std::exception* error) noexcept;

// log_current_failure(): the same for the exception being handled (inside a catch block).
void log_current_failure(const char* what) noexcept;

}  // namespace dev_server
