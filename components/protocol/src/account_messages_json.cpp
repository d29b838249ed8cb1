// The account request and answer bodies in JSON, tagged by "action" at the top level of the object.
#include "protocol/account_messages_json.hpp"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "enum_names.hpp"
#include "json_reader.hpp"
#include "jsonio/value.hpp"

namespace protocol {
namespace {

using json_read::Field;
using json_read::json;
using R = AccountResponse;

using json_read::string_field;
using json_read::u32_field;
using json_read::u64_field;

// Reads the body for an action that the caller has already taken from the tag. The body's members
// sit beside "action" in the same object, so `object` is the whole answer, not a nested part. Each
// lambda ties JSON names to the members of the body it is handed, and read_fields_as() does the
// reading.
base::Result<AccountResponse> read_response(AccountAction action, const json& object) {
  using json_read::read_fields_as;
  switch (action) {
    case AccountAction::Register:
      return read_fields_as<R::Register, AccountResponse>(object, [](R::Register& v) {
        return std::array{string_field("session_token", v.session_token), u64_field("expires_ms", v.expires_ms)};
      });
    case AccountAction::LoginPre:
      return read_fields_as<R::LoginPre, AccountResponse>(object, [](R::LoginPre& v) {
        return std::array{string_field("auth_salt_hex", v.auth_salt_hex),
                          string_field("wrap_salt_hex", v.wrap_salt_hex)};
      });
    case AccountAction::Login:
      return read_fields_as<R::Login, AccountResponse>(object, [](R::Login& v) {
        return std::array{string_field("session_token", v.session_token), u64_field("expires_ms", v.expires_ms),
                          string_field("wrapped_dek_hex", v.wrapped_dek_hex),
                          string_field("dek_nonce_hex", v.dek_nonce_hex)};
      });
    // This answer has no members of its own, so whatever else the object holds is not looked at.
    case AccountAction::Logout:
      return AccountResponse(R::Logout{});
    case AccountAction::RosterGet:
      return read_fields_as<R::RosterGet, AccountResponse>(object, [](R::RosterGet& v) {
        return std::array{string_field("ciphertext_hex", v.ciphertext_hex), string_field("nonce_hex", v.nonce_hex),
                          u32_field("version", v.version)};
      });
    case AccountAction::RosterPut:
      return read_fields_as<R::RosterPut, AccountResponse>(
          object, [](R::RosterPut& v) { return std::array{u32_field("version", v.version)}; });
    case AccountAction::Presence:
      return read_fields_as<R::Presence, AccountResponse>(object, [](R::Presence& v) {
        // Written out by hand because the value is a list of strings. The inner lambda holds `v`
        // by reference, so the Field must not outlive the body it fills.
        return std::array{Field{"online", true, [&v](const json& value) -> base::Status {
                                  ORV_ASSIGN_OR_RETURN(v.online, json_read::read_string_list(value));
                                  return {};
                                }}};
      });
  }
  // The cases above return, so this is reached only with a value that has no case, for instance if
  // the name table gained an entry without a matching case here.
  return base::internal_error("unreachable account action");
}

}  // namespace

// Builds one flat object with the version and action beside the body's members. Keys come out
// sorted whatever the order of assignment, since nlohmann::json objects are ordered maps. Keys and
// ciphertext go in unredacted; for a printable form use fmt_debug().
nlohmann::json serialize(const AccountRequest& request, std::uint16_t protocol_version) {
  using Q = AccountRequest;
  json out = json::object();
  out["protocol_version"] = protocol_version;
  out["action"] = to_string(request.action());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Q::Register>) {
          out["username"] = v.username;
          out["auth_key"] = v.auth_key;
          out["auth_salt_hex"] = v.auth_salt_hex;
          out["wrap_salt_hex"] = v.wrap_salt_hex;
          out["wrapped_dek_hex"] = v.wrapped_dek_hex;
          out["dek_nonce_hex"] = v.dek_nonce_hex;
        } else if constexpr (std::is_same_v<T, Q::LoginPre>) {
          out["username"] = v.username;
        } else if constexpr (std::is_same_v<T, Q::Login>) {
          out["username"] = v.username;
          out["auth_key"] = v.auth_key;
        } else if constexpr (std::is_same_v<T, Q::RosterPut>) {
          out["ciphertext_hex"] = v.ciphertext_hex;
          out["nonce_hex"] = v.nonce_hex;
          out["base_version"] = v.base_version;
        } else if constexpr (std::is_same_v<T, Q::Presence>) {
          out["codes"] = v.codes;
        }
        // Logout and RosterGet carry only the version and the action.
      },
      request.value);
  return out;
}

// Picks the body type by the "action" member, then lets read_response() read the rest from the
// same object. The checks run from the outside in, so the error names the first thing wrong: not
// an object, no tag, a tag that is not a string, an unknown name.
base::Result<AccountResponse> deserialize_account_response(const nlohmann::json& value) {
  // On a value that is not an object find() returns end(), so without this test an array would be
  // reported as lacking "action".
  if (!value.is_object()) return json_read::invalid_type(value, "internally tagged enum AccountResponse");
  auto tag = value.find("action");
  if (tag == value.end()) return jsonio::missing_field("action");
  // Must precede get<std::string>(), which throws on any other JSON kind.
  if (!tag->is_string()) return json_read::invalid_type(*tag, "variant identifier");
  const auto name = tag->get<std::string>();
  // The position in the table becomes the enum value: a name found at index 2 is read as the
  // AccountAction with value 2. Table and enum must therefore keep the same order.
  for (std::size_t i = 0; i < names::kAccountAction.size(); ++i) {
    if (names::kAccountAction[i] == name) return read_response(static_cast<AccountAction>(i), value);
  }
  return jsonio::unknown_variant(name, names::kAccountAction);
}

std::string AccountRequest::to_json_text(std::uint16_t protocol_version) const {
  // The protocol:: prefix is needed: inside the class, a plain serialize names the one-argument
  // member and hides the free function.
  return json_read::compact_text(protocol::serialize(*this, protocol_version));
}

nlohmann::json AccountRequest::serialize(std::uint16_t protocol_version) const {
  return protocol::serialize(*this, protocol_version);
}

base::Result<AccountResponse> AccountResponse::deserialize(const nlohmann::json& value) {
  return deserialize_account_response(value);
}

// Text that does not parse returns its error here, before any member is looked at.
base::Result<AccountResponse> AccountResponse::from_json_text(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(auto value, json_read::parse_text(text));
  return deserialize_account_response(value);
}

}  // namespace protocol
