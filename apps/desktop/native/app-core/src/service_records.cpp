/*
 * Turns the account's list of computers into a view, marking entries whose code equals this
 * machine's device id.
 */
#include "app_core/service_records.hpp"

namespace app_core {

ComputersView computers_view(const std::vector<store::RosterEntry>& computers, std::uint32_t server_version,
                             std::string_view device_id) {
  ComputersView view;
  view.server_version = server_version;
  for (const auto& e : computers) view.computers.push_back({e, e.code == device_id});
  return view;
}

}  // namespace app_core
