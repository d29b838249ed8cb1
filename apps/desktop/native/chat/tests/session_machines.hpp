// Installations for tests across a live session: the application back end with the real chat service
// and a real engine (scripted screens, codec, viewer and input, the WebRTC transport on loopback),
// against the development service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "chat/chat_service.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "fake_platform.hpp"
#include "jsonio/value.hpp"
#include "shell/startup.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "store/store.hpp"
#include "test_app.hpp"

namespace chat::testing {

using namespace std::chrono_literals;

// Polls `done` on the calling thread every 10 ms and returns false on timeout without failing the
// test, so callers wrap it in ASSERT_TRUE or EXPECT_TRUE when the outcome matters. The condition
// is tested before the deadline, so it runs at least once even with a limit of zero.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The real signaling client and engine, over the scripted platform with the real transport.
class LoopbackLauncher final : public app_core::EngineLauncher {
 public:
  // `media` is shared with the Machine and outlives a single engine: each start() wraps the same
  // object in a new platform, so its counts carry on across an engine restart.
  LoopbackLauncher(std::shared_ptr<engine::testing::FakeMedia> media, bool pairing_proofs)
      : media_(std::move(media)), pairing_proofs_(pairing_proofs) {}

  std::unique_ptr<node::SignalingClient> signaling(std::string base_url, std::string device_id,
                                                   std::string device_token) override {
    return node::RemoteSignaling::start(
        node::RemoteSignaling::new_config(std::move(base_url), std::move(device_id), std::move(device_token)));
  }
  engine::EngineHandle start(engine::EngineConfig config) override {
    engine::LinuxPlatformOptions loopback;
    // Only the transport comes from the real Linux platform; the rest stays with the scripted one.
    // The hook keeps the real platform in its capture, so it is still there whenever the engine
    // asks for a transport.
    loopback.transport_config = transport::TransportConfig::loopback();
    auto platform = std::make_shared<engine::testing::FakePlatform>(nullptr, media_);
    platform->media().make_transport = [real = engine::make_linux_platform(std::move(loopback))](node::MachineRole role) {
      return real->create_transport(role);
    };
    config.platform = std::move(platform);
    config.metrics_dir.reset();
    // The test option can only switch the announcement off. With the application's true and the
    // option's false the result is false; an application that sets false stays at false whatever
    // the option says.
    config.pairing_proofs = config.pairing_proofs && pairing_proofs_;
    return engine::start_engine(std::move(config));
  }

 private:
  std::shared_ptr<engine::testing::FakeMedia> media_;
  bool pairing_proofs_;
};

// A chat service in front of the real one, whose answer to a pairing challenge a test may replace.
class ChatInFront final : public app_core::ChatService {
 public:
  using Prove = std::function<void(const app_core::AppHandle&, const engine::PairingBinding&, ChatServiceImpl&)>;
  // `prove` must not be empty, because prove_pairing() calls it unchecked and an empty
  // std::function throws. Machine adds this wrapper only when a test supplied one.
  ChatInFront(std::unique_ptr<ChatServiceImpl> inner, Prove prove) : inner_(std::move(inner)), prove_(std::move(prove)) {}

  std::vector<store::Pairing> load_pairings() override { return inner_->load_pairings(); }
  void remove_pairing(std::string_view code) override { inner_->remove_pairing(code); }
  store::ChatLine record_outgoing_chat(std::string_view code, std::string_view sender, std::string_view text) override {
    return inner_->record_outgoing_chat(code, sender, text);
  }
  std::vector<store::ChatLine> load_chat_history(std::string_view code) override {
    return inner_->load_chat_history(code);
  }
  base::Status send_inbox(const app_core::InboxMessage& message) override { return inner_->send_inbox(message); }
  void accept_paired_consent(const app_core::AppHandle& app, std::string_view id, bool proves_pairing) override {
    inner_->accept_paired_consent(app, id, proves_pairing);
  }
  void offer_pairing(const app_core::AppHandle& app, std::string_view peer) override {
    inner_->offer_pairing(app, peer);
  }
  void store_peer_pairing(const app_core::AppHandle& app, std::string_view id, std::string_view secret) override {
    inner_->store_peer_pairing(app, id, secret);
  }
  void confirm_pairing(const app_core::AppHandle& app, std::string_view id) override {
    inner_->confirm_pairing(app, id);
  }
  app_core::IncomingLine record_incoming_chat(const app_core::AppHandle& app, std::string_view peer, std::uint64_t id,
                                              std::uint64_t ts_ms, std::string_view sender,
                                              std::string_view body) override {
    return inner_->record_incoming_chat(app, peer, id, ts_ms, sender, body);
  }
  // The replacement takes over the whole answer: the real service answers only if the hook calls
  // it. It is handed the inner service rather than this wrapper, so calling prove_pairing() on its
  // argument does not come back here.
  void prove_pairing(const app_core::AppHandle& app, const engine::PairingBinding& binding) override {
    prove_(app, binding, *inner_);
  }
  void check_pairing_proof(const app_core::AppHandle& app, const engine::PairingBinding& binding,
                           const std::vector<std::uint8_t>& proof) override {
    inner_->check_pairing_proof(app, binding, proof);
  }
  void start_poller(const app_core::AppHandle& app) override { inner_->start_poller(app); }
  void stop_poller() override { inner_->stop_poller(); }

  ChatServiceImpl& inner() { return *inner_; }

 private:
  std::unique_ptr<ChatServiceImpl> inner_;
  Prove prove_;
};

struct MachineOptions {
  bool pairing_proofs = true;  // false: the controller does not announce proofs, as an older one
  ChatInFront::Prove prove;    // empty: the chat service answers challenges itself
};

// One installation with the real chat service and a real engine.
class Machine {
 public:
  // The engine starts in the body, once all members exist, since the factories in the options
  // reach them through `this`. They keep that address, so a Machine must stay where it was built.
  Machine(std::string_view device_id, const std::string& base_url, const std::string& token, MachineOptions options = {})
      : id(device_id), app(app_options(device_id, base_url, token, this, std::move(options))) {
    app.ok("engine_start");
  }
  // Runs before any member is destroyed, so the application, the chat service and the media are
  // still alive during the shutdown.
  ~Machine() { shell::on_window_destroyed(*app.app, 10s); }

  // Needs a started engine, as the slot is dereferenced unchecked. The snapshot is returned by
  // value and can be read after the slot's lock is released.
  engine::EngineStatus status() {
    auto slot = app.app->services().engine_slot->lock();
    return (*slot)->status();
  }
  void engine_send(engine::EngineCommand command) {
    auto slot = app.app->services().engine_slot->lock();
    // A failed ASSERT leaves only this function; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE((*slot)->send(std::move(command)).ok());
  }
  // Takes the page's route, the chat_send command, whereas engine_send() with a ChatSend goes
  // straight to the engine and skips the application's handling.
  void send(std::string_view code, std::string_view text, bool agent = false) {
    app.ok("chat_send", jsonio::compact_text(nlohmann::json{{"args", {{"code", code}, {"text", text}, {"agent", agent}}}}));
  }
  // relocate(): the engine stops and starts again against another service, as after a change of the
  // service URL.
  void relocate(const std::string& base_url) {
    // The old engine goes first, then the address is saved, then a new engine starts. Sharing or
    // controlling has to be enabled again afterwards, as the tests do with host_start.
    shell::on_window_destroyed(*app.app, 10s);
    {
      auto store = app.app->services().store.lock();
      // Works on a copy of the current settings, so the device id, token and the rest survive and
      // only the address changes. The store's lock ends with this block, before engine_start runs.
      store::AppSettings settings = store->settings();
      settings.signaling_base_url = base_url;
      ASSERT_TRUE(store->save_settings(std::move(settings)).ok());
    }
    app.ok("engine_start");
  }
  // The payloads of the page events of this name emitted so far.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events->all()) {
      // Each payload must be valid JSON, as the parse result is dereferenced unchecked.
      if (e.name == name) out.push_back((*jsonio::parse_value(e.payload)));
    }
    return out;
  }
  std::vector<nlohmann::json> chats() const { return payloads("engine://chat"); }
  // Events are never cleared here, so this stays true once the event has been seen, even in an
  // earlier session. To wait for a further one, compare counts: with 1 prompt so far, wait until
  // payloads(name).size() is 2.
  bool has_event(std::string_view name) const { return !payloads(name).empty(); }
  bool has_error(std::string_view code) const {
    for (const auto& e : payloads("engine://error")) {
      if (e["code"] == code) return true;
    }
    return false;
  }
  // What the scripted platform saw: screens opened, pictures shown, input batches injected.
  std::size_t screens_opened() {
    std::lock_guard lock(media->mutex);
    return media->opened.size();
  }
  int presented() {
    std::lock_guard lock(media->mutex);
    return media->presented;
  }
  // Counts batches, not single actions, so a key press and release sent together need not add two.
  std::size_t injected() {
    std::lock_guard lock(media->mutex);
    return media->input->batches.size();
  }

  std::string id;
  std::shared_ptr<engine::testing::FakeMedia> media = std::make_shared<engine::testing::FakeMedia>();
  // Not owned. It points at the real service even when a ChatInFront stands before it, so calls
  // through it bypass the test's hook. Declared before `app` so that its null initialiser cannot
  // overwrite what make_chat stores.
  ChatServiceImpl* chat = nullptr;
  // Declared last, so it is built after and destroyed before the members its factories use.
  shell::testing::TestApp app;

 private:
  // Runs before `app` exists, so `self` is only captured here and is dereferenced later, inside
  // the lambdas.
  static shell::testing::TestAppOptions app_options(std::string_view id, const std::string& url, const std::string& token,
                                                    Machine* self, MachineOptions machine) {
    shell::testing::TestAppOptions o;
    nlohmann::json settings = (*jsonio::parse_value(shell::testing::settings_with(url)));
    // The id and token replace those of the shared template, which makes each Machine a separate
    // device to the service.
    settings["device_id"] = id;
    settings["device_token"] = token;
    o.settings_json = jsonio::compact_text(settings);
    o.make_chat =
        [self, prove = std::move(machine.prove)](
            std::shared_ptr<store::CredentialProvider> credentials,
            std::shared_ptr<app_core::EngineSlot> engine) -> std::unique_ptr<app_core::ChatService> {
      ChatServiceOptions chat_options;
      // The folder belongs to `app`, so its path is looked up at each call instead of being stored
      // now.
      chat_options.folder = [self] { return self->app.folder.path(); };
      chat_options.start_poller = false;  // the test polls the inbox itself
      auto service = std::make_unique<ChatServiceImpl>(std::move(credentials), std::move(engine), chat_options);
      // Taken before the unique_ptr is moved on; the move changes the owner, not the object's
      // address.
      self->chat = service.get();
      if (!prove) return service;
      return std::make_unique<ChatInFront>(std::move(service), prove);
    };
    o.make_launcher = [self, proofs = machine.pairing_proofs] {
      return std::make_unique<LoopbackLauncher>(self->media, proofs);
    };
    return o;
  }
};

}  // namespace chat::testing
