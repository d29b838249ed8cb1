// Scripted stand-ins for the desktop core's interfaces, for tests: an event recorder, a launcher of
// fake engines that the test plays, and account, chat and assistant services that record their calls
// and answer what the test sets.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "engine_handle/engine_handle.hpp"

namespace app_core::testing {

struct Emitted {
  std::string name;
  std::string payload;
  std::string thread;  // the OS name of the thread that emitted it
};

// Records every event; tests wait for one with a bounded wait.
class EventRecorder final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override;
  std::vector<Emitted> all() const;
  // wait_for() waits (at most 10 s) until `count` events have been recorded.
  bool wait_for(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> events_;  // guarded by mutex_
};

// Launches fake engines: each start() is a handle over channels the test holds.
class FakeLauncher final : public EngineLauncher {
 public:
  std::unique_ptr<node::SignalingClient> signaling(std::string base_url, std::string device_id,
                                                   std::string device_token) override;
  engine::EngineHandle start(engine::EngineConfig config) override;

  struct Started {
    engine::EngineConfig config;
    engine::EngineEnds ends;
  };
  mutable std::mutex mutex;
  std::deque<Started> started;                // guarded by mutex
  std::vector<std::string> signaling_calls;   // "base|id|token", guarded by mutex
};

// A scripted account service: records calls, answers what the test sets.
class FakeAccount final : public AccountService {
 public:
  const std::optional<AccountSession>& session() const override { return session_; }
  bool token_checked() const override { return checked_; }
  void set_token_checked() override { checked_ = true; }
  void set_base_url(std::string_view url) override { calls.push_back("set_base_url " + std::string(url)); }
  void check_saved_session(store::Store&) override { calls.push_back("check_saved_session"); }
  base::Status register_account(store::Store&, std::string_view u, std::string_view) override;
  base::Status login(store::Store&, std::string_view u, std::string_view) override;
  base::Status unlock(store::Store&, std::string_view) override;
  void logout(store::Store&) override;
  base::Result<ComputersView> add_computer(store::Store&, std::string_view device_id, std::string_view name,
                                           std::string_view code) override;
  base::Result<ComputersView> add_this_computer(store::Store&, std::string_view device_id,
                                                std::string_view display_name) override;
  base::Result<ComputersView> remove_computer(store::Store&, std::string_view device_id, std::string_view id) override;
  base::Result<ComputersView> rename_computer(store::Store&, std::string_view device_id, std::string_view id,
                                              std::string_view name) override;
  base::Result<ComputersView> sync_computers(store::Store&, std::string_view device_id) override;
  base::Result<PresenceView> presence() override;

  std::optional<AccountSession> session_;
  bool checked_ = false;
  std::vector<std::string> calls;
  std::optional<std::string> fail_with;  // operations fail with this text while set
};

class FakeChat final : public ChatService {
 public:
  std::vector<store::Pairing> load_pairings() override { return pairings; }
  void remove_pairing(std::string_view code) override { log("remove_pairing " + std::string(code)); }
  store::ChatLine record_outgoing_chat(std::string_view code, std::string_view sender, std::string_view text) override;
  std::vector<store::ChatLine> load_chat_history(std::string_view code) override;
  base::Status send_inbox(const InboxMessage& m) override;
  void accept_paired_consent(const AppHandle& app, std::string_view id, bool proves_pairing) override;
  void prove_pairing(const AppHandle&, const engine::PairingBinding& b) override { log("prove_pairing " + b.host_id); }
  void check_pairing_proof(const AppHandle&, const engine::PairingBinding& b, const std::vector<std::uint8_t>& proof) override {
    log("check_pairing_proof " + b.controller_id + " " + std::to_string(proof.size()));
  }
  void offer_pairing(const AppHandle&, std::string_view peer) override { log("offer_pairing " + std::string(peer)); }
  void store_peer_pairing(const AppHandle&, std::string_view id, std::string_view secret) override {
    log("store_peer_pairing " + std::string(id) + " " + std::string(secret));
  }
  void confirm_pairing(const AppHandle&, std::string_view id) override { log("confirm_pairing " + std::string(id)); }
  IncomingLine record_incoming_chat(const AppHandle&, std::string_view peer, std::uint64_t id, std::uint64_t ts_ms,
                                    std::string_view sender, std::string_view body) override;
  void start_poller(const AppHandle&) override { log("start_poller"); }
  void stop_poller() override {}

  void log(std::string line);
  std::vector<std::string> calls() const;

  mutable std::mutex mutex;
  std::vector<std::string> calls_;                              // guarded by mutex
  std::map<std::string, std::vector<store::ChatLine>> history;  // guarded by mutex
  std::vector<store::Pairing> pairings;
  std::optional<std::string> inbox_error;
  std::vector<std::string> paired_controllers;  // consent from these ids is accepted automatically
  std::vector<std::string> instructing_peers;   // a new "agent" line from these is a PeerInstruction
};

class FakeAssistant final : public AssistantService {
 public:
  void respawn(const AppHandle&) override { ++respawns; }
  std::string status_json(const AppHandle&) override {
    return R"({"base_url":"b","busy":false,"configured":false,"model":"m"})";
  }
  base::Result<std::string> configure(const AppHandle& app, const AgentConfigureArgs& args) override;
  base::Status send(const AppHandle&, std::string_view text) override;
  void relay_peer_instruction(std::string_view peer, std::string_view text) override {
    relayed.push_back(std::string(peer) + " " + std::string(text));
  }
  void shutdown() override {}
  int respawns = 0;
  std::vector<std::string> relayed;
  std::vector<std::string> sent;
  std::optional<AgentConfigureArgs> configured;
};

}  // namespace app_core::testing
