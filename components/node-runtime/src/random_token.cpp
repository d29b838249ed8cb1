/*
 * Hex-encodes 32 fresh random bytes, giving 64 characters per token.
 */
#include "node_runtime/random_token.hpp"

#include "base/hex.hpp"
#include "base/random.hpp"

namespace node {

std::string random_token_hex() { return base::to_hex(base::random_bytes(32)); }

}  // namespace node
