// The interfaces through which the commands and the engine event forwarder reach the account and
// chat services and the assistant. Their implementations live with those services; the shell holds
// one of each in AppServices and calls nothing else of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/service_records.hpp"
#include "base/result.hpp"
#include "engine_handle/pairing_binding.hpp"
#include "store/records.hpp"

namespace store {
class Store;
}

namespace app_core {

class AppHandle;

// The signed-in account in memory.
struct AccountSession {
  std::string username;
  std::uint64_t expires_ms = 0;  // 0: no end time known
  std::vector<store::RosterEntry> computers;
  std::uint32_t version = 0;  // the list's version on the service
};

// The account service: held in AppServices behind the mutex "account". Every call is made with
// "store" held first and "account" second, so the implementation may use the Store it is given
// freely and must take neither lock itself. Failures are the texts the front end shows.
class AccountService {
 public:
  virtual ~AccountService() = default;

  virtual const std::optional<AccountSession>& session() const = 0;
  // The mark set by the first account_state of a run, so the saved token is checked once.
  virtual bool token_checked() const = 0;
  virtual void set_token_checked() = 0;

  // set_base_url() takes the settings' signaling base URL as stored; no request is made.
  virtual void set_base_url(std::string_view base_url) = 0;
  // check_saved_session() asks the service whether the saved session token is still good (deleting it
  // when it is not); it never puts a session into memory and never fails.
  virtual void check_saved_session(store::Store& store) = 0;
  virtual base::Status register_account(store::Store& store, std::string_view username, std::string_view password) = 0;
  virtual base::Status login(store::Store& store, std::string_view username, std::string_view password) = 0;
  virtual base::Status unlock(store::Store& store, std::string_view password) = 0;  // the saved user name
  virtual void logout(store::Store& store) = 0;

  // The computer operations answer the list after the change, each entry marked is_self against
  // `device_id`. Without a session: "Not signed in — unlock or sign in first."
  virtual base::Result<ComputersView> add_computer(store::Store& store, std::string_view device_id,
                                                   std::string_view name, std::string_view code) = 0;
  virtual base::Result<ComputersView> add_this_computer(store::Store& store, std::string_view device_id,
                                                        std::string_view display_name) = 0;
  virtual base::Result<ComputersView> remove_computer(store::Store& store, std::string_view device_id,
                                                      std::string_view id) = 0;
  virtual base::Result<ComputersView> rename_computer(store::Store& store, std::string_view device_id,
                                                      std::string_view id, std::string_view name) = 0;
  // sync_computers() takes up the changes another machine of the account made to the list: it asks
  // the service for the list, and when the service holds a newer version, that version replaces the
  // session's list (merged with local changes that have not reached the service yet, which are then
  // uploaded), and roster.json and the favorites follow; a service that holds an older version than
  // this machine last synced (it lost the list) gets this machine's list. Answers the list as the
  // other computer operations do; a failed request is its AccountError text and changes nothing.
  virtual base::Result<ComputersView> sync_computers(store::Store& store, std::string_view device_id) = 0;
  virtual base::Result<PresenceView> presence() = 0;
};

// What chat_send hands to the inbox when no running session serves the line.
struct InboxMessage {
  std::string base_url;
  std::string device_token;
  std::string device_id;
  std::string code;  // the peer, trimmed and lower-cased
  std::string text;  // trimmed, not empty
};

// What record_incoming_chat() did with a line. PeerInstruction: a new line that the assistant of a
// machine with a confirmed pairing sent; whoever records it hands it to the assistant
// (AssistantService::relay_peer_instruction) before the front end hears of it.
enum class IncomingLine { Dropped, Recorded, PeerInstruction };

// Pairings and chat: the pairing list with its secrets, the per-peer chat histories, the inbox and its
// poller. The implementation takes its own locks; it is called with no lock of AppServices held.
class ChatService {
 public:
  virtual ~ChatService() = default;

  // Commands.
  virtual std::vector<store::Pairing> load_pairings() = 0;       // never fails
  virtual void remove_pairing(std::string_view code) = 0;       // trims and lower-cases itself
  virtual store::ChatLine record_outgoing_chat(std::string_view code, std::string_view sender, std::string_view text) = 0;
  virtual std::vector<store::ChatLine> load_chat_history(std::string_view code) = 0;  // never fails
  virtual base::Status send_inbox(const InboxMessage& message) = 0;

  // Engine events, on the thread "engine-events", before the front end hears of them.
  // accept_paired_consent(): proves_pairing: the controller answers a pairing challenge, which a
  // request let in without the user must.
  virtual void accept_paired_consent(const AppHandle& app, std::string_view controller_device_id,
                                     bool proves_pairing) = 0;
  virtual void offer_pairing(const AppHandle& app, std::string_view peer) = 0;
  virtual void store_peer_pairing(const AppHandle& app, std::string_view device_id, std::string_view secret) = 0;
  virtual void confirm_pairing(const AppHandle& app, std::string_view device_id) = 0;
  // record_incoming_chat() appends the line unless one with the same (sender, id, ts_ms) is already in
  // the peer's history (Dropped), and says what the new line is: the front end hears only of new lines.
  virtual IncomingLine record_incoming_chat(const AppHandle& app, std::string_view peer, std::uint64_t id,
                                    std::uint64_t ts_ms, std::string_view sender, std::string_view body) = 0;

  // prove_pairing(): this controller's answer to a host's challenge (EngineCommand::PairingProof).
  virtual void prove_pairing(const AppHandle& app, const engine::PairingBinding& binding) = 0;
  // check_pairing_proof(): the verdict on a controller's proof (EngineCommand::PairingVerdict); an
  // empty proof means that the engine ended the session without one.
  virtual void check_pairing_proof(const AppHandle& app, const engine::PairingBinding& binding,
                                   const std::vector<std::uint8_t>& proof) = 0;

  // start_poller() starts the thread "chat-inbox" at set-up; stop_poller() asks it to end and waits
  // until it has (a poll under way ends first). Both are called once, by set-up and by the owner of
  // the services.
  virtual void start_poller(const AppHandle& app) = 0;
  virtual void stop_poller() = 0;
};

// The assistant worker and its four commands. The implementation keeps the worker's state behind its
// own mutexes ("assistant tx", "assistant join", "assistant busy").
class AssistantService {
 public:
  virtual ~AssistantService() = default;

  // respawn() replaces the worker by a fresh one (the old one is closed and awaited); set-up calls it
  // once, agent_reset again.
  virtual void respawn(const AppHandle& app) = 0;
  // status_json() is the agent_status reply: {"base_url","busy","configured","model"}; never fails.
  virtual std::string status_json(const AppHandle& app) = 0;
  virtual base::Result<std::string> configure(const AppHandle& app, const AgentConfigureArgs& args) = 0;
  // send() takes the text as the front end sent it (trimming and "empty message" are its own).
  virtual base::Status send(const AppHandle& app, std::string_view text) = 0;
  // relay_peer_instruction() hands the worker a line that the assistant of a machine with a confirmed
  // pairing sent (its connection code and the line's body); while a turn runs, or when it cannot be
  // queued, the line is dropped without a trace. Called by the engine event forwarder with no lock held.
  virtual void relay_peer_instruction(std::string_view peer, std::string_view text) = 0;
  // shutdown() closes the worker's queue and waits until the worker has finished what it holds.
  virtual void shutdown() = 0;
};

}  // namespace app_core
