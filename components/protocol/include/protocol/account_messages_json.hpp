// The JSON value API of the account request and response bodies.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "protocol/account_messages.hpp"

namespace protocol {

// serialize() builds a request body: "protocol_version" (the given version), "action" and the
// variant's fields at one level, keys in ascending byte order. Cannot fail.
nlohmann::json serialize(const AccountRequest& request, std::uint16_t protocol_version);

// deserialize_account_response() reads an answer from the parsed success body. Keys other than
// "action" and the variant's fields are ignored; the first broken rule fails the read with an
// invalid-input error ("missing field `action`", "unknown variant `Login`, expected one of ...").
base::Result<AccountResponse> deserialize_account_response(const nlohmann::json& value);

}  // namespace protocol
