// Account name and hex rules, and the debug texts of account requests and answers.
#include "protocol/account_messages.hpp"

#include <type_traits>

#include "debug_text.hpp"
#include "enum_names.hpp"

namespace protocol {
namespace {

using debug::Record;

// Compares against fixed ASCII ranges, so the locale plays no part and a byte from 0x80 up fails
// whether char is signed or not.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Joins the items with ", " inside square brackets, each passed through debug::quoted(); an empty
// list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug::quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

// Accepts 3 to 32 characters that start with a lower-case letter or digit; '-', '.' and '_' may
// follow anywhere, even at the end. So "a--" passes, while "-ab", "Abc" and "ab" do not.
bool validate_username(std::string_view text) {
  // Every accepted character is ASCII, so any byte from 0x80 up belongs to a refused character, and for
  // every name that can pass the byte count is the character count.
  if (text.size() < 3 || text.size() > 32) return false;
  // Relies on the length test above: front() of an empty view is undefined.
  if (!is_lower_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// `n` counts the bytes that the hex stands for, not its digits: n = 32 wants exactly 64
// characters, and n = 0 accepts only the empty text.
bool is_lower_hex_of_len(std::string_view text, std::size_t n) {
  // The first test keeps 2 * n from wrapping round. With a 64-bit size_t, n = 2^63 would otherwise
  // double to 0 and let an empty text pass.
  if (n > text.max_size() / 2 || text.size() != 2 * n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Session token, wrapped key, nonces and ciphertext print as redacted; salts, expiry times,
// versions and the online list print as they are. An alternative without a branch, such as Logout,
// compiles silently and prints no fields, so a new one needs its own branch here to show any.
std::string AccountResponse::fmt_debug() const {
  using R = AccountResponse;
  // The name is picked by variant index, so the table has to keep the order of the variant's
  // alternatives.
  Record r(names::kAccountVariant[value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, R::Register>) {
          r.field("session_token", debug::redacted()).field("expires_ms", std::to_string(v.expires_ms));
        } else if constexpr (std::is_same_v<T, R::LoginPre>) {
          r.field("auth_salt_hex", debug::quoted(v.auth_salt_hex)).field("wrap_salt_hex", debug::quoted(v.wrap_salt_hex));
        } else if constexpr (std::is_same_v<T, R::Login>) {
          r.field("session_token", debug::redacted())
              .field("expires_ms", std::to_string(v.expires_ms))
              .field("wrapped_dek_hex", debug::redacted())
              .field("dek_nonce_hex", debug::redacted());
        } else if constexpr (std::is_same_v<T, R::RosterGet>) {
          r.field("ciphertext_hex", debug::redacted())
              .field("nonce_hex", debug::redacted())
              .field("version", std::to_string(v.version));
        } else if constexpr (std::is_same_v<T, R::RosterPut>) {
          r.field("version", std::to_string(v.version));
        } else if constexpr (std::is_same_v<T, R::Presence>) {
          r.field("online", list_text(v.online));
        }
      },
      value);
  return r.finish();
}

// Uses the same name table as the answers, so both variants must list their alternatives in one
// order. The auth key, wrapped key, nonces and roster ciphertext are redacted; user name, salts
// and presence codes stay readable. Logout and RosterGet have no branch and add no field.
std::string AccountRequest::fmt_debug() const {
  using Q = AccountRequest;
  Record r(names::kAccountVariant[value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Q::Register>) {
          r.field("username", debug::quoted(v.username))
              .field("auth_key", debug::redacted())
              .field("auth_salt_hex", debug::quoted(v.auth_salt_hex))
              .field("wrap_salt_hex", debug::quoted(v.wrap_salt_hex))
              .field("wrapped_dek_hex", debug::redacted())
              .field("dek_nonce_hex", debug::redacted());
        } else if constexpr (std::is_same_v<T, Q::LoginPre>) {
          r.field("username", debug::quoted(v.username));
        } else if constexpr (std::is_same_v<T, Q::Login>) {
          r.field("username", debug::quoted(v.username)).field("auth_key", debug::redacted());
        } else if constexpr (std::is_same_v<T, Q::RosterPut>) {
          r.field("ciphertext_hex", debug::redacted())
              .field("nonce_hex", debug::redacted())
              .field("base_version", std::to_string(v.base_version));
        } else if constexpr (std::is_same_v<T, Q::Presence>) {
          r.field("codes", list_text(v.codes));
        }
      },
      value);
  return r.finish();
}

}  // namespace protocol
