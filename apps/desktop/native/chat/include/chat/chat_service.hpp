// Pairings, per-peer chat histories and the service's encrypted chat inbox: the application's
// ChatService (see app_core/services.hpp).
//
// Pairings: a 32-byte secret shared with one peer, made and offered when a session is established, kept
// in the credential store (kind PairingSecret, key "pairing-<code>"; older "secret_hex" members of the
// file and entries of the account kind are still read). pairings.json holds only code, created_ms,
// pending_ack and host_consented. When offers cross, the side with the smaller device id keeps its own
// secret and the other takes it, so both converge. A consent request is accepted without a prompt only
// from a confirmed pairing whose peer this machine's user once let in as host, and only when the
// controller announced that it proves its pairing; the session then waits for that proof: the HMAC
// under the secret over the session (pairing_proof). A peer whose proof fails is let in unattended no
// more: its next request waits for the user.
//
// Histories: chat/<code>.json, at most 500 lines and kMaxHistoryBytes, only for a connection code (16
// lower-case hex digits, store/connection_code.hpp): a line for any other text is neither recorded nor
// read, and neither pairings nor consent act on such a peer. A line is identified by (sender, id,
// ts_ms): an incoming line with the identity of one already held is dropped.
//
// Inbox: a line sealed with AES-256-GCM under the pairing secret, with "1|from|to|ts_ms" as associated
// data, is POSTed to "{base}/api/chat" with the device token as bearer; the thread "chat-inbox" reads
// the inbox every 5 seconds, in the pages the service answers with, and records what opens: a line
// only from a confirmed pairing. The service hands a line out at every poll for as long as it keeps it
// (a day), while a history keeps only its newest lines: chat/inbox/<code>.json remembers the ts_ms of
// the newest 1024 lines taken from each peer, so that a line is taken once, also across restarts.
//
// Every operation may be called from any thread. One lock guards pairings.json from read to rename and
// one the histories; neither is held during a request or while "store" or "engine slot" is locked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_core/engine_slot.hpp"
#include "app_core/services.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "store/credential_store.hpp"

namespace chat {

struct ChatServiceOptions {
  // The data folder; empty: the XDG data folder, or the system's temporary folder when there is none.
  std::function<std::filesystem::path()> folder;
  std::function<std::uint64_t()> now_ms;                     // empty: base::unix_time_ms
  base::Duration http_timeout = std::chrono::seconds(15);    // each inbox exchange
  base::Duration poll_interval = std::chrono::seconds(5);
  // Pages of the inbox one poll reads at most; a walk cut short goes on from there at the next poll.
  std::size_t inbox_pages_per_poll = 16;
  // start_poller: whether start_poller() starts the thread; tests that hold the application in their
  // own hands turn poll_cycle() themselves instead.
  bool start_poller = true;
  std::string ca_file;                                       // empty: the system's trust store
};

inline constexpr std::size_t kMaxHistoryLines = 500;
// A history file holds at most this many bytes besides: the oldest lines make room (the newest line
// always stays), so that one line costs at most a rewrite of this much.
inline constexpr std::size_t kMaxHistoryBytes = 2u << 20;

// The envelope of one sealed line, as the inbox carries it.
struct ChatEnvelope {
  std::uint32_t v = 0;
  std::string from;
  std::string nonce_hex;
  std::string ct_hex;
  std::uint64_t ts_ms = 0;
  bool operator==(const ChatEnvelope&) const = default;
};
// read_chat_envelope() reads an object or an array of the five values; anything else is refused
// ("invalid type: ..., expected struct ChatEnvelope").
base::Result<ChatEnvelope> read_chat_envelope(const nlohmann::json& value);

// seal_line(): the envelope of `text` from `from` to `to` at ts_ms under a secret of 64 hex digits
// (either case); fails with "sealing failed". The nonce is fresh unless given.
base::Result<ChatEnvelope> seal_line(std::string_view secret_hex, std::string_view from, std::string_view to,
                                     std::uint64_t ts_ms, std::string_view text,
                                     const std::optional<std::array<std::uint8_t, 12>>& nonce = std::nullopt);
// open_line(): the text of an envelope addressed to `own_id`, or an error (bad version, key, nonce,
// hex, tag or UTF-8).
base::Result<std::string> open_line(std::string_view secret_hex, const ChatEnvelope& envelope, std::string_view own_id);

// pairing_proof(): HMAC-SHA256 under a secret of 64 hex digits (either case) over one session's
// binding; fails for a secret that is not 32 bytes of hex.
base::Result<std::array<std::uint8_t, 32>> pairing_proof(std::string_view secret_hex,
                                                         const engine::PairingBinding& binding);

class ChatServiceImpl final : public app_core::ChatService {
 public:
  // `engine`: the slot through which pairing, consent and proof commands reach the running engine.
  ChatServiceImpl(std::shared_ptr<store::CredentialProvider> credentials, std::shared_ptr<app_core::EngineSlot> engine,
                  ChatServiceOptions options);
  ~ChatServiceImpl() override;

  std::vector<store::Pairing> load_pairings() override;
  void remove_pairing(std::string_view code) override;
  store::ChatLine record_outgoing_chat(std::string_view code, std::string_view sender, std::string_view text) override;
  std::vector<store::ChatLine> load_chat_history(std::string_view code) override;
  base::Status send_inbox(const app_core::InboxMessage& message) override;

  void accept_paired_consent(const app_core::AppHandle& app, std::string_view controller_device_id,
                             bool proves_pairing) override;
  void prove_pairing(const app_core::AppHandle& app, const engine::PairingBinding& binding) override;
  void check_pairing_proof(const app_core::AppHandle& app, const engine::PairingBinding& binding,
                           const std::vector<std::uint8_t>& proof) override;
  void offer_pairing(const app_core::AppHandle& app, std::string_view peer) override;
  void store_peer_pairing(const app_core::AppHandle& app, std::string_view device_id, std::string_view secret) override;
  void confirm_pairing(const app_core::AppHandle& app, std::string_view device_id) override;
  app_core::IncomingLine record_incoming_chat(const app_core::AppHandle& app, std::string_view peer, std::uint64_t id,
                                              std::uint64_t ts_ms, std::string_view sender,
                                              std::string_view body) override;
  void start_poller(const app_core::AppHandle& app) override;
  void stop_poller() override;

  // find_confirmed_pairing(): the first record with exactly this code and no pending acknowledgement.
  std::optional<store::Pairing> find_confirmed_pairing(std::string_view code);
  // pairing_secret(): the secret kept for the code, if any.
  std::optional<std::string> pairing_secret(std::string_view code);
  // poll_once(): reads the inbox, page by page (a GET, then a GET with ?after= and the "next" of the
  // page before), at most inbox_pages_per_poll pages; a walk cut short goes on there at the next poll,
  // one that reached the last page starts from the first again. The number of lines opened (each
  // recorded, and emitted as "engine://chat" when it is new). A page that fails (no answer, not 200,
  // past 8 MiB, not JSON, nested deeper than base::kMaxJsonDepth, no "envelopes" array) ends the
  // poll; what earlier pages held is taken.
  std::size_t poll_once(const app_core::AppHandle& app, std::string_view base_url, std::string_view device_token,
                        std::string_view own_id);
  // poll_cycle(): one turn of the poller: copies the settings and polls unless the URL is blank.
  void poll_cycle(const app_core::AppHandle& app);

  struct Impl;

 private:
  // open_envelopes(): opens, records and emits the lines of one page's envelopes; how many opened.
  std::size_t open_envelopes(const app_core::AppHandle& app, const nlohmann::json& envelopes, std::string_view own_id);
  // take_inbox_line(): records a line the inbox handed out unless it was taken before; whether it is new.
  bool take_inbox_line(std::string_view peer, std::uint64_t ts_ms, std::string_view text);

  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<app_core::ChatService> make_chat_service(std::shared_ptr<store::CredentialProvider> credentials,
                                                         std::shared_ptr<app_core::EngineSlot> engine,
                                                         ChatServiceOptions options = {});

}  // namespace chat
