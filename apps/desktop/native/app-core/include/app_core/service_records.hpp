// The value types of the service interfaces (app_core/services.hpp): what the account service answers
// and what the assistant is configured with. The shell's reply and argument records read and write
// them; the services themselves need nothing of the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace app_core {

struct ComputerView {
  store::RosterEntry entry;
  bool is_self = false;  // the entry's code is this machine's device id, byte for byte
};

struct ComputersView {
  std::vector<ComputerView> computers;
  std::uint32_t server_version = 0;
};

// computers_view() marks each entry whose code equals `device_id` byte for byte.
ComputersView computers_view(const std::vector<store::RosterEntry>& computers, std::uint32_t server_version,
                             std::string_view device_id);

struct PresenceView {
  std::vector<std::string> online;
};

struct AgentConfigureArgs {  // each field: not given when absent or null
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

}  // namespace app_core
