// The desktop application's account: sign-up, sign-in, unlocking the account saved here, sign-out,
// the one check of a saved token per run, and the signed-in user's computer list with presence.
//
// While signed in it holds the session token, the unlocked data key and the decrypted list in memory
// (both secrets wiped when the session goes). What survives a restart is account.json (public and
// wrapped values only, through the Store) and the token in the credential store under the user name.
// The password is never kept.
//
// Lives in AppServices behind "account"; callers hold "store" and then "account" for every call (see
// shell/services.hpp), so the implementation takes no lock of its own. Diagnostics on standard error
// begin with "account: " and never carry a password, token or key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_core/services.hpp"
#include "base/result.hpp"
#include "account_client/account_client.hpp"
#include "store/credential_store.hpp"

namespace account {

struct AccountServiceOptions {
  // Builds the client for a base URL; empty: an HttpAccountClient with its defaults.
  std::function<std::unique_ptr<node::AccountApi>(std::string_view base_url)> make_client;
  std::function<std::uint64_t()> now_ms;  // empty: base::unix_time_ms
};

std::unique_ptr<app_core::AccountService> make_account_service(std::string base_url,
                                                               std::shared_ptr<store::CredentialProvider> credentials,
                                                               AccountServiceOptions options = {});

// check_username(): trimmed and lower-cased, then the wire rule; else "Username must be 3–32
// characters: lowercase letters, digits, dots, underscores or hyphens, starting with a letter or digit."
base::Result<std::string> check_username(std::string_view text);

// check_password(): 8 to 128 characters as given (no trimming), else "Password must be 8–128 characters."
base::Status check_password(std::string_view password);

}  // namespace account
