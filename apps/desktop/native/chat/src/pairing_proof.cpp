// Proofs of a pairing: a controller let in without the host's user proves, on the session's control
// channel, that it holds the pairing the host let it in on.
#include "base/hex.hpp"
#include "chat_impl.hpp"
#include "engine_handle/engine_handle.hpp"
#include "jsonio/utf8.hpp"
#include "account_client/account_crypto.hpp"
#include "store/text_helpers.hpp"

namespace chat {

namespace {

// The text a proof is the HMAC of: a label, then each field of the binding as its length in decimal,
// a colon and its bytes, so that no two bindings give one text. Device ids count in lower case.
std::string proof_message(const engine::PairingBinding& b) {
  std::string out = "orvello pairing proof 1";
  const auto field = [&](std::string_view value) {
    out += '\n';
    out += std::to_string(value.size());
    out += ':';
    out += value;
  };
  field(b.session_id);
  field(utf8::to_ascii_lower(b.controller_id));
  field(utf8::to_ascii_lower(b.host_id));
  field(b.controller_fingerprint);
  field(b.host_fingerprint);
  field(store::hex_encode(b.nonce));
  return out;
}

}  // namespace

PairingKey::~PairingKey() { node::secure_wipe(bytes.data(), bytes.size()); }

std::optional<PairingKey> decode_key(std::string_view secret_hex) {
  auto bytes = base::from_hex(secret_hex);
  if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
  return PairingKey{std::move(bytes).value()};
}

base::Result<std::array<std::uint8_t, 32>> pairing_proof(std::string_view secret_hex,
                                                         const engine::PairingBinding& binding) {
  const std::optional<PairingKey> key = decode_key(secret_hex);
  if (!key) return base::invalid_input("pairing secret is not 32 bytes of hex");
  const std::string message = proof_message(binding);
  return node::hmac_sha256(key->bytes, base::as_bytes(message));
}

void ChatServiceImpl::prove_pairing(const app_core::AppHandle&, const engine::PairingBinding& binding) {
  std::vector<std::uint8_t> proof;
  if (find_confirmed_pairing(binding.host_id)) {
    if (std::optional<std::string> secret = pairing_secret(binding.host_id)) {
      if (auto mac = pairing_proof(*secret, binding); mac.ok()) proof.assign(mac->begin(), mac->end());
      node::secure_wipe(secret->data(), secret->size());
    }
  }
  // Without a confirmed pairing the answer is empty, and the host ends the session at once.
  impl_->queue_on_engine(engine::EngineCommand::PairingProof{binding.session_id, std::move(proof)});
}

void ChatServiceImpl::check_pairing_proof(const app_core::AppHandle&, const engine::PairingBinding& binding,
                                          const std::vector<std::uint8_t>& proof) {
  bool proven = false;
  if (!proof.empty()) {
    const std::optional<store::Pairing> pairing = find_confirmed_pairing(binding.controller_id);
    std::optional<std::string> secret =
        pairing && pairing->host_consented ? pairing_secret(binding.controller_id) : std::nullopt;
    if (secret) {
      auto expected = pairing_proof(*secret, binding);
      proven = expected.ok() && node::same_bytes(*expected, proof);
      node::secure_wipe(secret->data(), secret->size());
    }
  }
  // A peer that failed to prove the pairing is asked for next time, like any other: the user at this
  // machine lets it in again, or not.
  if (!proven) {
    std::lock_guard lock(impl_->pairings_mutex);
    impl_->withdraw_unattended(binding.controller_id);
  }
  if (!proof.empty()) impl_->queue_on_engine(engine::EngineCommand::PairingVerdict{binding.session_id, proven});
}

void ChatServiceImpl::Impl::withdraw_unattended(std::string_view code) {
  std::vector<store::Pairing> list = read_pairings();
  auto first = std::find_if(list.begin(), list.end(), [&](const store::Pairing& p) { return p.code == code; });
  if (first == list.end() || !first->host_consented) return;
  first->host_consented = false;
  write_pairings(list);
}

}  // namespace chat
