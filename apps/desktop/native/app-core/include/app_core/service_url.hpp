// The rule for URLs of services that receive this device's secrets (the signaling and account
// service, the assistant's provider): plain http:// only for this machine.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace store {
class Store;
}

namespace app_core {

class AccountService;

inline constexpr std::string_view kNoAccountService =
    "No account service configured. Open Settings and set the service URL first.";

// check_service_url() takes the empty (blank) text, which means "no service", and an https:// URL, or
// an http:// one whose host is a loopback name ("localhost", 127.0.0.0/8, "::1"), with a host of
// letters, digits, '-' and '.' (or a bracketed IPv6 address) and an optional port from 1 to 65535.
// Everything else is refused with a text the user can act on: a URL without a scheme (the clients
// would pick a plain one and send the device token in clear), another scheme, blanks, no host, a bad
// port, plain http:// to another machine.
base::Status check_service_url(std::string_view url);

// use_settings_service_url() is what precedes every request to the account service: the service
// learns the signaling URL the settings hold now, then a blank one fails with kNoAccountService and
// one that check_service_url() refuses with its text. The caller holds "store" and "account".
base::Status use_settings_service_url(store::Store& store, AccountService& account);

}  // namespace app_core
