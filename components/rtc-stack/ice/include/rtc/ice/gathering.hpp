// Turning the answer of a STUN Binding request into a server-reflexive candidate.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/stun/binding_client.hpp"

namespace rtc::ice {

// server_reflexive_from() makes the srflx candidate of a successful Binding result, its base the
// request's local address and `url` the server's URL. Nothing (no error) when the mapped address
// equals the base: that candidate would be redundant with the host one (RFC 8445 section 5.1.3).
// A failed result gives its error text.
base::Result<std::optional<Candidate>> server_reflexive_from(const stun::BindingResult& result, std::string url);

}  // namespace rtc::ice
