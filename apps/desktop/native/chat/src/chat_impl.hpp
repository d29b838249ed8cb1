// The state of the chat service shared by its two source files.
#pragma once

#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "base/bytes.hpp"
#include "chat/chat_service.hpp"
#include "engine_handle/engine_command.hpp"
#include "store/records.hpp"

namespace chat {

struct ChatServiceImpl::Impl {
  ChatServiceOptions options;
  std::shared_ptr<app_core::EngineSlot> engine;      // the running engine's commands go through it
  std::unique_ptr<store::SessionStore> secrets;      // kind PairingSecret
  std::unique_ptr<store::SessionStore> old_secrets;  // entries from before the kinds were kept apart

  std::mutex pairings_mutex;  // pairings.json, from read to rename
  // Peers to which this run offered a secret at their latest session, until that peer's own offer
  // arrives: the acknowledgement of our offer may come before the offer that crossed it, and the
  // pairing is then confirmed already. Guarded by pairings_mutex.
  std::set<std::string> offered;

  std::mutex history_mutex;  // the chat histories, from read to rename

  // Controllers whose consent request waited for this machine's user; a session with one of them
  // while this machine is host marks their pairing host_consented.
  std::mutex prompted_mutex;
  std::map<std::string, std::uint64_t> prompted;  // controller id -> when it asked; guarded by prompted_mutex

  // Where the walk over the inbox's pages stands: the service and token it is for, and the cursor of
  // the next page ("": the first).
  std::mutex inbox_mutex;
  std::string inbox_walk;   // guarded by inbox_mutex
  std::string inbox_after;  // guarded by inbox_mutex

  std::jthread poller;  // "chat-inbox", when started

  std::filesystem::path folder() const;
  // queue_on_engine(): sends one command to the running engine; an empty or poisoned slot and a
  // refused command are dropped. Called with no other lock held.
  void queue_on_engine(engine::EngineCommand command);
  std::uint64_t now() const;

  // The caller holds pairings_mutex.
  std::vector<store::Pairing> read_pairings() const;
  void write_pairings(const std::vector<store::Pairing>& list);
  std::optional<std::string> secret_of(const std::vector<store::Pairing>& list, std::string_view code) const;

  // The caller holds history_mutex.
  std::filesystem::path history_path(std::string_view code) const;
  std::vector<store::ChatLine> read_history(std::string_view code) const;
  // append_line(): `lines` (the history as read) with `line` after them, bounded, become the history.
  void append_line(std::string_view code, std::vector<store::ChatLine> lines, store::ChatLine line);
  // record_new_line(): appends `line` to the history unless a line of its identity (sender, id, ts_ms)
  // is held there; whether it was appended.
  bool record_new_line(std::string_view code, store::ChatLine line);
  // The inbox lines taken from a peer (their ts_ms, oldest first), kept apart from its history: the
  // inbox hands a line out again at every poll for as long as it keeps it, while the history lets its
  // oldest lines go. The caller holds history_mutex.
  std::vector<std::uint64_t> read_inbox_taken(std::string_view code) const;
  void write_inbox_taken(std::string_view code, const std::vector<std::uint64_t>& taken);

  // withdraw_unattended(): the first record of the code no longer lets its peer in without the user.
  void withdraw_unattended(std::string_view code);
};

std::string pairing_key(std::string_view code);

// The secret's 32 bytes, wiped when they go.
struct PairingKey {
  base::Bytes bytes;
  ~PairingKey();
};
// decode_key(): 64 hex digits of either case; none for anything else.
std::optional<PairingKey> decode_key(std::string_view secret_hex);

}  // namespace chat
