// Pairings and chat histories.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "chat_impl.hpp"
#include "engine_handle/engine_handle.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"
#include "account_client/account_crypto.hpp"
#include "store/connection_code.hpp"
#include "store/data_folders.hpp"
#include "store/store.hpp"

namespace chat {

namespace {

constexpr std::size_t kMaxPrompted = 64;
// A request older than this cannot be the one that led to a session now.
constexpr std::uint64_t kPromptValidMs = 10 * 60 * 1000;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool is_secret_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return base::is_hex_digit(c); });
}

// hosting_a_session(): the host role is past the consent prompt with a controller (the session may be
// reported established a moment before the host's own state reads Connected).
bool hosting_a_session(app_core::EngineSlot& engine_slot) {
  auto slot = engine_slot.lock_unless_poisoned();
  if (!slot || !**slot) return false;
  const std::string state = (**slot)->status().host_state;
  return state == "Exchanging" || state == "Connecting" || state == "Connected";
}

std::string own_device_id(const app_core::AppHandle& app) {
  app_core::AppServices* services = app.find_services();
  if (!services) return {};
  auto store = services->store.lock_unless_poisoned();
  return store ? (*store)->settings().device_id : std::string();
}

}  // namespace

std::string pairing_key(std::string_view code) { return "pairing-" + std::string(code); }

std::filesystem::path ChatServiceImpl::Impl::folder() const {
  if (options.folder) return options.folder();
  auto data = store::data_folder();
  return data.ok() ? *data : std::filesystem::temp_directory_path();
}

void ChatServiceImpl::Impl::queue_on_engine(engine::EngineCommand command) {
  auto slot = engine->lock_unless_poisoned();
  if (!slot || !**slot) return;
  // A refused command is dropped: an unanswered pairing or proof lets the peer's wait run out.
  (**slot)->send(std::move(command)).ignore_error();
}

std::uint64_t ChatServiceImpl::Impl::now() const { return options.now_ms ? options.now_ms() : base::unix_time_ms(); }

std::vector<store::Pairing> ChatServiceImpl::Impl::read_pairings() const {
  auto text = read_file(folder() / "pairings.json");
  if (!text) return {};
  auto doc = store::read_pairings_doc(*text);
  return doc.ok() ? doc->pairings : std::vector<store::Pairing>{};
}

void ChatServiceImpl::Impl::write_pairings(const std::vector<store::Pairing>& list) {
  // A secret still in the file moves into the credential store first; if it cannot, the file stays as
  // it is rather than lose the secret.
  for (const auto& p : list) {
    if (!p.legacy_secret_hex) continue;
    auto held = secrets->load(pairing_key(p.code));
    if (held.ok() && *held) continue;
    if (!secrets->save(pairing_key(p.code), *p.legacy_secret_hex).ok()) return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder(), ec);
  store::write_json_atomic(folder() / "pairings.json", store::compact_json(store::PairingsDoc{list}))
      .ignore_error();  // the next read sees the old file
}

std::optional<std::string> ChatServiceImpl::Impl::secret_of(const std::vector<store::Pairing>& list,
                                                            std::string_view code) const {
  auto held = secrets->load(pairing_key(code));
  if (!held.ok()) return std::nullopt;
  if (*held) return **held;
  if (auto old = old_secrets->load(pairing_key(code)); old.ok() && *old) return **old;
  for (const auto& p : list) {
    if (p.code == code) return p.legacy_secret_hex;
  }
  return std::nullopt;
}

ChatServiceImpl::ChatServiceImpl(std::shared_ptr<store::CredentialProvider> credentials,
                                 std::shared_ptr<app_core::EngineSlot> engine, ChatServiceOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->engine = std::move(engine);
  impl_->secrets = credentials->store(store::CredentialKind::PairingSecret);
  impl_->old_secrets = credentials->store(store::CredentialKind::AccountSession);
}

ChatServiceImpl::~ChatServiceImpl() { stop_poller(); }

std::vector<store::Pairing> ChatServiceImpl::load_pairings() {
  std::lock_guard lock(impl_->pairings_mutex);
  return impl_->read_pairings();
}

std::optional<store::Pairing> ChatServiceImpl::find_confirmed_pairing(std::string_view code) {
  for (auto& p : load_pairings()) {
    if (p.code == code && !p.pending_ack) return p;
  }
  return std::nullopt;
}

std::optional<std::string> ChatServiceImpl::pairing_secret(std::string_view code) {
  std::lock_guard lock(impl_->pairings_mutex);
  return impl_->secret_of(impl_->read_pairings(), code);
}

void ChatServiceImpl::remove_pairing(std::string_view code_in) {
  const std::string code = utf8::to_ascii_lower(utf8::trim(code_in));
  if (!store::is_connection_code(code)) return;  // no pairing was ever made for anything else
  std::lock_guard lock(impl_->pairings_mutex);
  std::vector<store::Pairing> list = impl_->read_pairings();
  std::erase_if(list, [&](const store::Pairing& p) { return p.code == code; });
  impl_->offered.erase(code);
  impl_->secrets->remove(pairing_key(code)).ignore_error();
  impl_->write_pairings(list);
}

void ChatServiceImpl::offer_pairing(const app_core::AppHandle&, std::string_view peer) {
  const std::string code(utf8::trim(peer));
  if (!store::is_connection_code(code)) return;  // a peer's id names a secret and a history file
  bool hosted = false;
  {
    std::lock_guard lock(impl_->prompted_mutex);
    if (auto it = impl_->prompted.find(code); it != impl_->prompted.end()) {
      hosted = impl_->now() - it->second <= kPromptValidMs;
      impl_->prompted.erase(it);
    }
  }
  hosted = hosted && hosting_a_session(*impl_->engine);

  std::string secret;
  {
    std::lock_guard lock(impl_->pairings_mutex);
    std::vector<store::Pairing> list = impl_->read_pairings();
    auto first = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.code == code; });
    auto confirmed = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.code == code && !p.pending_ack; });
    if (confirmed != list.end()) {
      impl_->offered.erase(code);
      if (hosted && !confirmed->host_consented) {
        confirmed->host_consented = true;
        impl_->write_pairings(list);
      }
      return;
    }
    secret = base::random_token_hex();
    if (first != list.end()) {
      first->pending_ack = true;
      first->host_consented = first->host_consented || hosted;
    } else {
      list.push_back(store::Pairing{code, impl_->now(), true, std::nullopt, hosted});
    }
    if (!impl_->secrets->save(pairing_key(code), secret).ok()) return;
    impl_->write_pairings(list);
    impl_->offered.insert(code);
  }
  impl_->queue_on_engine(engine::EngineCommand::Pairing{secret});
  node::secure_wipe(secret.data(), secret.size());
}

void ChatServiceImpl::store_peer_pairing(const app_core::AppHandle& app, std::string_view device_id,
                                         std::string_view secret) {
  if (!is_secret_text(secret)) return;
  const std::string code(utf8::trim(device_id));
  if (!store::is_connection_code(code)) return;  // an unknown or malformed peer never gets a pairing
  const std::string own_id = own_device_id(app);
  std::lock_guard lock(impl_->pairings_mutex);
  std::vector<store::Pairing> list = impl_->read_pairings();
  auto first = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.code == code; });
  // Crossed offers: the smaller device id keeps its own secret, which the other side takes; the
  // acknowledgement of our offer confirms it here, before or after the peer's offer arrives.
  const bool crossed = impl_->offered.erase(code) > 0;
  if (first != list.end()) {
    if ((first->pending_ack || crossed) && !own_id.empty() && own_id < code) return;
    first->pending_ack = false;
  } else {
    list.push_back(store::Pairing{code, impl_->now(), false, std::nullopt, false});
  }
  if (!impl_->secrets->save(pairing_key(code), secret).ok()) return;
  impl_->write_pairings(list);
}

void ChatServiceImpl::confirm_pairing(const app_core::AppHandle&, std::string_view device_id) {
  const std::string code(utf8::trim(device_id));
  if (!store::is_connection_code(code)) return;
  std::lock_guard lock(impl_->pairings_mutex);
  std::vector<store::Pairing> list = impl_->read_pairings();
  auto first = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.code == code; });
  if (first == list.end()) return;
  first->pending_ack = false;
  impl_->write_pairings(list);
}

void ChatServiceImpl::accept_paired_consent(const app_core::AppHandle&, std::string_view controller_device_id,
                                            bool proves_pairing) {
  if (!store::is_connection_code(controller_device_id)) return;
  // A device id alone proves nothing: any device can claim one on a service that does not know it
  // yet. Only a controller that will prove the pairing is let in before the user answers, and the
  // engine holds the session until it has.
  const std::optional<store::Pairing> pairing = find_confirmed_pairing(controller_device_id);
  if (pairing && pairing->host_consented && proves_pairing) {
    impl_->queue_on_engine(engine::EngineCommand::ConsentAccept{true});
    return;
  }
  // The user answers this one; if a session follows, the user let this peer in.
  std::lock_guard lock(impl_->prompted_mutex);
  if (impl_->prompted.size() >= kMaxPrompted) impl_->prompted.clear();
  impl_->prompted[std::string(controller_device_id)] = impl_->now();
}

// ---- histories ----

std::filesystem::path ChatServiceImpl::Impl::history_path(std::string_view code) const {
  const std::filesystem::path dir = folder() / "chat";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows as an empty history
  return dir / (std::string(code) + ".json");
}

std::vector<store::ChatLine> ChatServiceImpl::Impl::read_history(std::string_view code) const {
  if (!store::is_connection_code(code)) return {};
  auto text = read_file(history_path(code));
  if (!text) return {};
  auto doc = store::read_chat_doc(*text);
  return doc.ok() ? doc->lines : std::vector<store::ChatLine>{};
}

void ChatServiceImpl::Impl::append_line(std::string_view code, std::vector<store::ChatLine> lines, store::ChatLine line) {
  // Only a connection code names a history file: any other text could share one with another peer.
  if (!store::is_connection_code(code)) return;
  lines.push_back(std::move(line));
  if (lines.size() > kMaxHistoryLines) lines.erase(lines.begin(), lines.end() - kMaxHistoryLines);
  std::string text = store::compact_json(store::ChatDoc{lines});
  if (text.size() > kMaxHistoryBytes) {
    // Every line rewrites the file: its bytes are bounded too, so that a peer's long lines cannot make
    // one line cost a rewrite of hundreds of megabytes. The newest lines stay, the newest one always.
    std::size_t bytes = std::string_view(R"({"lines":[]})").size();
    std::size_t kept = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it, ++kept) {
      const std::size_t line_bytes = store::compact_json(*it).size() + (kept > 0 ? 1 : 0);  // and its comma
      if (kept > 0 && bytes + line_bytes > kMaxHistoryBytes) break;
      bytes += line_bytes;
    }
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kept));
    text = store::compact_json(store::ChatDoc{std::move(lines)});
  }
  store::write_json_atomic(history_path(code), text).ignore_error();  // the line is lost for the history only
}

std::vector<std::uint64_t> ChatServiceImpl::Impl::read_inbox_taken(std::string_view code) const {
  if (!store::is_connection_code(code)) return {};
  auto text = read_file(folder() / "chat" / "inbox" / (std::string(code) + ".json"));
  if (!text) return {};
  auto doc = jsonio::parse_value(*text);
  std::vector<std::uint64_t> taken;
  if (!doc.ok() || !doc->is_object() || !doc->contains("taken") || !(*doc)["taken"].is_array()) return taken;
  for (const nlohmann::json& ts : (*doc)["taken"]) {
    if (ts.is_number_unsigned()) taken.push_back(ts.get<std::uint64_t>());
  }
  return taken;
}

void ChatServiceImpl::Impl::write_inbox_taken(std::string_view code, const std::vector<std::uint64_t>& taken) {
  if (!store::is_connection_code(code)) return;
  const std::filesystem::path dir = folder() / "chat" / "inbox";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure only lets the history decide, as before
  // A line lost here may be taken again once the history has let it go.
  store::write_json_atomic(dir / (std::string(code) + ".json"), jsonio::compact_text(nlohmann::json{{"taken", taken}}))
      .ignore_error();
}

bool ChatServiceImpl::Impl::record_new_line(std::string_view code, store::ChatLine line) {
  std::vector<store::ChatLine> lines = read_history(code);
  const bool held = std::any_of(lines.begin(), lines.end(), [&](const store::ChatLine& l) {
    return l.sender == line.sender && l.id == line.id && l.ts_ms == line.ts_ms;
  });
  if (held) return false;
  append_line(code, std::move(lines), std::move(line));
  return true;
}

std::vector<store::ChatLine> ChatServiceImpl::load_chat_history(std::string_view code) {
  std::lock_guard lock(impl_->history_mutex);
  return impl_->read_history(code);
}

store::ChatLine ChatServiceImpl::record_outgoing_chat(std::string_view code, std::string_view sender,
                                                      std::string_view text) {
  const std::uint64_t id = impl_->now();
  const std::uint64_t ts = impl_->now();
  store::ChatLine line{id, ts, std::string(sender), std::string(text)};
  std::lock_guard lock(impl_->history_mutex);
  impl_->append_line(code, impl_->read_history(code), line);
  return line;
}

app_core::IncomingLine ChatServiceImpl::record_incoming_chat(const app_core::AppHandle&, std::string_view peer,
                                                             std::uint64_t id, std::uint64_t ts_ms,
                                                             std::string_view sender, std::string_view body) {
  if (!store::is_connection_code(peer)) return app_core::IncomingLine::Dropped;
  const std::string stored_sender = "peer-" + std::string(sender);
  {
    std::lock_guard lock(impl_->history_mutex);
    if (!impl_->record_new_line(peer, store::ChatLine{id, ts_ms, stored_sender, std::string(body)})) {
      return app_core::IncomingLine::Dropped;
    }
  }
  // The peer's assistant instructs this one only over a confirmed pairing.
  if (sender == "agent" && find_confirmed_pairing(peer)) return app_core::IncomingLine::PeerInstruction;
  return app_core::IncomingLine::Recorded;
}

std::unique_ptr<app_core::ChatService> make_chat_service(std::shared_ptr<store::CredentialProvider> credentials,
                                                         std::shared_ptr<app_core::EngineSlot> engine,
                                                         ChatServiceOptions options) {
  return std::make_unique<ChatServiceImpl>(std::move(credentials), std::move(engine), std::move(options));
}

}  // namespace chat
