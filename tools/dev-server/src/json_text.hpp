// Finding a member's value in the text of a JSON object as it was sent, so that the service can keep and
// pass on what a client wrote instead of a parsed tree (which takes many times the text's memory).
#pragma once

#include <optional>
#include <string_view>

namespace dev_server {

// member_text() is the text of the value of the top-level member `key` of `object`, as it stands there
// (surrounding white space excluded); the last one when the key occurs more than once, as the parser
// keeps it. `object` must already have parsed as a JSON object; nothing is found in other texts.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key);

}  // namespace dev_server
