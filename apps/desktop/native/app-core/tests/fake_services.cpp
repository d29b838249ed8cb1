/*
 * Stands in for the engine launcher, account, chat and assistant in tests, without network or real
 * engine. The fakes note what they were asked, as text lines or stored arguments, and answer from
 * fields that a test sets beforehand, such as fail_with or inbox_error. The account fake keeps its
 * list in session_ and copies it to the store's favorites after each change. The recorder,
 * launcher and chat guard their records with a mutex, since other threads may call them; the
 * account and assistant fakes take no lock.
 */
#include "fake_services.hpp"

#include <pthread.h>

#include <algorithm>

namespace app_core::testing {

using namespace std::chrono_literals;

void EventRecorder::emit(std::string_view name, std::string payload) {
  // There is room for 15 characters and the closing NUL. The name is that of the emitting thread,
  // so a test can tell where an event came from; zeroed, it reads as empty if nothing is written.
  char thread[16] = {};
  ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), std::move(payload), thread});
  changed_.notify_all();
}

std::vector<Emitted> EventRecorder::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool EventRecorder::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The count is the total since the recorder was made, so events that came before the call count
  // too. False means that 10 seconds passed with fewer.
  return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
}

std::unique_ptr<node::SignalingClient> FakeLauncher::signaling(std::string base_url, std::string device_id,
                                                               std::string device_token) {
  std::lock_guard lock(mutex);
  signaling_calls.push_back(base_url + "|" + device_id + "|" + device_token);
  return nullptr;  // the fake engine talks to no service
}

engine::EngineHandle FakeLauncher::start(engine::EngineConfig config) {
  auto parts = engine::make_engine_handle(config.device_id, config.quality, config.one_to_one);
  std::lock_guard lock(mutex);
  // config is moved only now, after make_engine_handle() has read it. The ends are kept with it,
  // so a test can still reach them once the handle has gone to the caller.
  started.push_back({std::move(config), parts.ends});
  return std::move(parts.handle);
}

namespace {

// The favorites follow the session's list, as the account service keeps them.
base::Result<ComputersView> mirrored(store::Store& s, const FakeAccount& a, std::string_view device_id);

ComputersView view_of(const FakeAccount& a, std::string_view device_id) {
  // Without a session the view is an empty list with version 0.
  return computers_view(a.session_ ? a.session_->computers : std::vector<store::RosterEntry>{},
                        a.session_ ? a.session_->version : 0, device_id);
}

base::Result<ComputersView> mirrored(store::Store& s, const FakeAccount& a, std::string_view device_id) {
  std::vector<store::Favorite> favorites;
  // Callers make sure that session_ is set before they come here. The favorites take over the
  // computers' ids, so an id from a favorite can be passed to remove_computer() or
  // rename_computer(). The whole list is replaced, and favorites that are not in the session
  // vanish.
  for (const auto& e : a.session_->computers) favorites.push_back({e.id, e.name, e.code});
  ORV_TRY(s.replace_favorites(std::move(favorites)));
  return view_of(a, device_id);
}

}  // namespace

base::Status FakeAccount::register_account(store::Store&, std::string_view u, std::string_view) {
  // The call is noted before fail_with is looked at, so refused calls show up too.
  calls.push_back("register " + std::string(u));
  if (fail_with) return base::invalid_input(*fail_with);
  // The last number is the list's version: 1 here, 3 after login() and 2 after unlock(), so a
  // view's server_version tells how the session began.
  session_ = AccountSession{std::string(u), 0, {}, 1};
  return {};
}

base::Status FakeAccount::login(store::Store&, std::string_view u, std::string_view) {
  calls.push_back("login " + std::string(u));
  if (fail_with) return base::invalid_input(*fail_with);
  session_ = AccountSession{std::string(u), 1700000000000, {}, 3};
  return {};
}

base::Status FakeAccount::unlock(store::Store& store, std::string_view) {
  calls.push_back("unlock");
  if (fail_with) return base::invalid_input(*fail_with);
  // Unlocking needs an account already saved in the store, whose user name it takes over; login()
  // needs none.
  if (!store.account()) return base::not_found("No saved account on this machine.");
  session_ = AccountSession{store.account()->username, 0, {}, 2};
  return {};
}

void FakeAccount::logout(store::Store&) {
  calls.push_back("logout");
  session_.reset();
}

base::Result<ComputersView> FakeAccount::add_computer(store::Store& s, std::string_view device_id, std::string_view name,
                                                      std::string_view code) {
  calls.push_back("add_computer " + std::string(device_id) + " " + std::string(name) + " " + std::string(code));
  if (fail_with) return base::invalid_input(*fail_with);
  if (!session_) return base::state_error("Not signed in — unlock or sign in first.");
  // The id comes from the size before the push: c0 for the first computer, c1 for the second.
  session_->computers.push_back({"c" + std::to_string(session_->computers.size()), std::string(name), std::string(code), 1, 1});
  return mirrored(s, *this, device_id);
}

base::Result<ComputersView> FakeAccount::add_this_computer(store::Store& s, std::string_view device_id,
                                                           std::string_view display_name) {
  // The device id serves as the code too, so computers_view() marks the entry as this machine. In
  // calls it appears as "add_computer".
  return add_computer(s, device_id, display_name, device_id);
}

base::Result<ComputersView> FakeAccount::remove_computer(store::Store& s, std::string_view device_id, std::string_view id) {
  calls.push_back("remove_computer " + std::string(id));
  if (!session_) return base::state_error("Not signed in — unlock or sign in first.");
  // An unknown id is no error: nothing is erased and the list is mirrored as it was.
  std::erase_if(session_->computers, [&](const auto& e) { return e.id == id; });
  return mirrored(s, *this, device_id);
}

base::Result<ComputersView> FakeAccount::rename_computer(store::Store& s, std::string_view device_id, std::string_view id,
                                                         std::string_view name) {
  calls.push_back("rename_computer " + std::string(id) + " " + std::string(name));
  if (!session_) return base::state_error("Not signed in — unlock or sign in first.");
  for (auto& e : session_->computers) {
    if (e.id == id) e.name = std::string(name);
  }
  return mirrored(s, *this, device_id);
}

base::Result<ComputersView> FakeAccount::sync_computers(store::Store&, std::string_view device_id) {
  calls.push_back("sync_computers");
  if (!session_) return base::state_error("Not signed in — unlock or sign in first.");
  // Unlike the changing calls, this one leaves the favorites alone.
  return view_of(*this, device_id);
}

base::Result<PresenceView> FakeAccount::presence() {
  calls.push_back("presence");
  if (!session_) return base::state_error("Not signed in — unlock or sign in first.");
  return PresenceView{{"aa", "bb"}};
}

void FakeChat::log(std::string line) {
  std::lock_guard lock(mutex);
  calls_.push_back(std::move(line));
}

std::vector<std::string> FakeChat::calls() const {
  std::lock_guard lock(mutex);
  return calls_;
}

store::ChatLine FakeChat::record_outgoing_chat(std::string_view code, std::string_view sender, std::string_view text) {
  // Id and time are fixed at 7, so tests can compare whole lines.
  store::ChatLine line{7, 7, std::string(sender), std::string(text)};
  // log() locks the mutex itself and so must run before the lock below; the other way round, one
  // thread would lock it twice.
  log("record_outgoing_chat " + std::string(code) + " " + std::string(sender) + " " + std::string(text));
  std::lock_guard lock(mutex);
  history[std::string(code)].push_back(line);
  return line;
}

std::vector<store::ChatLine> FakeChat::load_chat_history(std::string_view code) {
  std::lock_guard lock(mutex);
  // find() is used because history[code] would add an empty entry for an unknown code.
  const auto it = history.find(std::string(code));
  return it == history.end() ? std::vector<store::ChatLine>{} : it->second;
}

base::Status FakeChat::send_inbox(const InboxMessage& m) {
  log("send_inbox " + m.base_url + " " + m.device_token + " " + m.device_id + " " + m.code + " " + m.text);
  // The line is logged even when an error is set. send_chat_line() then returns early, and no
  // record_outgoing_chat follows it.
  if (inbox_error) return base::io_error(*inbox_error);
  return {};
}

void FakeChat::accept_paired_consent(const AppHandle& app, std::string_view id, bool proves_pairing) {
  log("accept_paired_consent " + std::string(id) + (proves_pairing ? " proves" : ""));
  for (const auto& paired : paired_controllers) {
    if (paired != id) continue;
    // This takes the engine slot's lock, so the caller must not hold it. With an empty slot
    // nothing is sent, and an id outside paired_controllers never gets this far.
    auto slot = app.services().engine_slot->lock();
    if (*slot) (*slot)->send(engine::EngineCommand::ConsentAccept{true}).ignore_error();  // errors are ignored here
  }
}

IncomingLine FakeChat::record_incoming_chat(const AppHandle&, std::string_view peer, std::uint64_t id,
                                            std::uint64_t ts_ms, std::string_view sender, std::string_view body) {
  log("record_incoming_chat " + std::string(peer) + " " + std::to_string(id));
  std::lock_guard lock(mutex);
  auto& lines = history[std::string(peer)];
  // The prefix keeps the peer's lines apart from local ones: a peer's "agent" is stored as
  // "peer-agent" and cannot match an own "agent" line with the same id and time.
  const std::string stored = "peer-" + std::string(sender);
  for (const auto& l : lines) {
    // A repeat is known by id, time and sender; the text is not compared. Returning here also
    // keeps a repeated instruction from being reported twice.
    if (l.id == id && l.ts_ms == ts_ms && l.sender == stored) return IncomingLine::Dropped;
  }
  lines.push_back({id, ts_ms, stored, std::string(body)});
  // Only an agent's line from a listed peer is an instruction. Others are merely recorded, and
  // both kinds are in the history by now.
  const bool instructs = sender == "agent" && std::find(instructing_peers.begin(), instructing_peers.end(), peer) !=
                                                   instructing_peers.end();
  return instructs ? IncomingLine::PeerInstruction : IncomingLine::Recorded;
}

base::Result<std::string> FakeAssistant::configure(const AppHandle& app, const AgentConfigureArgs& args) {
  // The arguments are stored first, so status_json() runs with the new configuration in place.
  configured = args;
  return status_json(app);
}

base::Status FakeAssistant::send(const AppHandle&, std::string_view text) {
  sent.emplace_back(text);
  return {};
}

}  // namespace app_core::testing
