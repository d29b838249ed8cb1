// The rule for URLs of services that receive this device's secrets (the signaling and account
// service, the assistant's provider): plain http:// only for this machine.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace shell {

// check_service_url() refuses an http:// (or ws://) URL whose host is not a loopback name
// ("localhost", 127.0.0.0/8, "::1"); every other text passes, the empty one included.
base::Status check_service_url(std::string_view url);

}  // namespace shell
