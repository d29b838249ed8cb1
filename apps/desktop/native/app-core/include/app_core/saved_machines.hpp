// The saved machines as the user sees them: this machine's favorites, which, while an account is
// signed in, mirror the account's computer list. Every change made here while signed in goes to that
// list at once (and so to the account's other machines, which take it up with sync_computers); without
// a session it changes the favorites alone. The favorite commands and the assistant's machine tools
// change the saved machines only through these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/records.hpp"

namespace app_core {

class AppHandle;

// save_machine() adds a machine: the code is a connection code (trimmed, lower-cased), the name is
// trimmed. "this code is already in favorites" when it is saved already. Signed in, the account's
// list gets it (its name rules apply: "Enter a name.", at most 64 characters; the service URL must
// pass the account commands' check) and the favorite that mirrors it is answered.
base::Result<store::Favorite> save_machine(const AppHandle& app, std::string_view name, std::string_view code);

// remove_machine() removes the saved machine with that id; answers the favorites after the change.
base::Result<std::vector<store::Favorite>> remove_machine(const AppHandle& app, std::string_view id);

// rename_machine() gives the saved machine with that id a new (trimmed) name; answers its favorite.
base::Result<store::Favorite> rename_machine(const AppHandle& app, std::string_view id, std::string_view name);

// saved_machine_name() is the name the machine with that connection code is saved under (trimmed),
// or "" when it is not saved. It takes "store" alone, so it is called before "engine slot" is taken.
std::string saved_machine_name(const AppHandle& app, std::string_view code);

}  // namespace app_core
