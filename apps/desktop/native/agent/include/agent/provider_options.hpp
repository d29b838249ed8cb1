// How the assistant reaches its chat-completions provider.
#pragma once

#include <string>

#include "base/clock.hpp"

namespace agent {

struct ProviderOptions {
  base::Duration timeout = std::chrono::seconds(120);  // one whole request, connecting included
  std::string ca_file;                                 // empty: the system's trust store
};

}  // namespace agent
