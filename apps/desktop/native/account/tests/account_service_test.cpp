// The account service against the development service on loopback: each Machine is one installation
// (its own data folder, store and keyring) that can be restarted.
#include "account/account_service.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "account_fixture.hpp"
#include "base/log.hpp"
#include "refusing_port.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace account {
namespace {

// The n-th connection code: n in 16 lower-case hex digits.
std::string code_of(int n) {
  char code[17];
  std::snprintf(code, sizeof code, "%016x", n);
  return code;
}

using dev_server::testing::RunningAccounts;
using store::CredentialKind;
using testsupport::RefusingPort;

constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kDevice = "00112233aabbccdd";

class Machine {
 public:
  explicit Machine(std::string base_url) : base_url_(std::move(base_url)) { start(); }

  void start() {
    auto opened = store::Store::open(dir.path());
    if (!opened.ok()) throw std::runtime_error(opened.error().message);
    store.emplace(std::move(opened).value());
    AccountServiceOptions options;
    options.now_ms = [this] { return ++clock_; };
    account = make_account_service(base_url_, keyring, options);
    account->set_base_url(base_url_);
  }
  void restart() {
    account.reset();
    store.reset();
    start();
  }
  std::optional<std::string> token(std::string_view user) const { return keyring->peek(CredentialKind::AccountSession, user); }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& e : account->session()->computers) out.push_back(e.code);
    return out;
  }

  testsupport::TempDir dir;
  std::shared_ptr<store::MemoryCredentials> keyring = std::make_shared<store::MemoryCredentials>();
  std::optional<store::Store> store;
  std::unique_ptr<app_core::AccountService> account;

 private:
  std::string base_url_;
  std::uint64_t clock_ = 1'000;
};

TEST(AccountService, RegisterRestartUnlockAndLogout) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  ASSERT_TRUE(m.store->add_favorite("Desk", " AbC0000000000000 ").ok());
  ASSERT_TRUE(m.account->register_account(*m.store, "  Alice ", kPassword).ok());
  const auto& s = m.account->session();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->username, "alice");
  EXPECT_EQ(s->expires_ms, 0u);
  EXPECT_EQ(s->version, 1u);  // the first list went up at once
  EXPECT_EQ(m.codes(), std::vector<std::string>{"abc0000000000000"});
  ASSERT_TRUE(m.store->account().has_value());
  EXPECT_EQ(m.store->account()->username, "alice");
  EXPECT_EQ(m.store->account()->wrapped_dek_hex.size(), 96u);
  ASSERT_TRUE(m.store->roster().has_value());
  EXPECT_EQ(m.store->roster()->version, 1u);
  const std::optional<std::string> token = m.token("alice");
  ASSERT_TRUE(token.has_value());

  // After a restart the account is saved but locked; the stored token still works, so it stays.
  m.restart();
  EXPECT_FALSE(m.account->session().has_value());
  m.account->check_saved_session(*m.store);
  EXPECT_EQ(m.token("alice"), token);

  auto wrong = m.account->unlock(*m.store, "wrong password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "service error 401 invalid_credentials");
  EXPECT_FALSE(m.account->session().has_value());

  ASSERT_TRUE(m.account->unlock(*m.store, kPassword).ok());
  EXPECT_EQ(m.codes(), std::vector<std::string>{"abc0000000000000"});
  EXPECT_GT(m.account->session()->expires_ms, 0u);
  EXPECT_NE(m.token("alice"), token);

  // Signing out works without the service and keeps account.json.
  const RefusingPort down;
  m.account->set_base_url(down.http_url());
  m.account->logout(*m.store);
  EXPECT_FALSE(m.account->session().has_value());
  EXPECT_FALSE(m.token("alice").has_value());
  EXPECT_TRUE(m.store->account().has_value());
  EXPECT_EQ(m.account->unlock(*m.store, "x").error().message, "Password must be 8–128 characters.");
}

TEST(AccountService, SigningInAsAnotherUserSignsThePreviousOneOut) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  ASSERT_TRUE(m.account->register_account(*m.store, "alice", kPassword).ok());
  const std::string alice_token = *m.token("alice");
  // Even a sign-up that then fails has signed alice out first.
  node::HttpAccountClient probe(svc.base_url());
  ASSERT_TRUE(probe.register_account(node::RegisterParams{"bob", std::string(64, 'b'), std::string(32, '0'),
                                                          std::string(32, '0'), std::string(96, '0'),
                                                          std::string(24, '0')}).ok());
  EXPECT_EQ(m.account->register_account(*m.store, "bob", kPassword).error().message, "service error 409 username_taken");
  EXPECT_FALSE(m.token("alice").has_value());
  EXPECT_TRUE(probe.roster_get(alice_token).error().is_unauthorized());
  EXPECT_EQ(m.account->session()->username, "alice");  // the session in memory stays until one replaces it

  ASSERT_TRUE(m.account->register_account(*m.store, "carol", kPassword).ok());
  EXPECT_EQ(m.account->session()->username, "carol");
  EXPECT_EQ(m.store->account()->username, "carol");
  EXPECT_TRUE(m.token("carol").has_value());
}

TEST(AccountService, SavedTokenCheck) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  ASSERT_TRUE(m.account->register_account(*m.store, "alice", kPassword).ok());
  m.restart();

  // An unreachable service keeps the token and says why on standard error.
  const RefusingPort down;
  m.account->set_base_url(down.http_url());
  {
    base::DiagCapture diag;
    m.account->check_saved_session(*m.store);
    EXPECT_TRUE(diag.contains("account: session check failed: network error: ")) << ::testing::PrintToString(diag.lines());
  }
  EXPECT_TRUE(m.token("alice").has_value());

  // A refused token is deleted.
  m.account->set_base_url(svc.base_url());
  svc.accounts().expire_tokens();
  m.account->check_saved_session(*m.store);
  EXPECT_FALSE(m.token("alice").has_value());

  // A token of the wrong shape is deleted without a request.
  ASSERT_TRUE(m.keyring->store(CredentialKind::AccountSession)->save("alice", "short").ok());
  const auto before = svc.accounts().account_requests();
  m.account->check_saved_session(*m.store);
  EXPECT_FALSE(m.token("alice").has_value());
  EXPECT_EQ(svc.accounts().account_requests(), before);
}

// A restart of the service that keeps its data file is invisible to a signed-in user: the running
// application goes on with its session (its list goes up, presence answers), and after the
// application's own restart the saved token is still good, so it stays.
TEST(AccountService, AServiceRestartKeepsTheUserSignedIn) {
  testsupport::TempDir data;
  dev_server::AccountServiceOptions service_options;
  service_options.data_file = (data / "service.sqlite").string();
  std::optional<RunningAccounts> svc(std::in_place, service_options);
  Machine m(svc->base_url());
  ASSERT_TRUE(m.account->register_account(*m.store, "alice", kPassword).ok());
  const std::optional<std::string> token = m.token("alice");
  ASSERT_TRUE(token.has_value());

  dev_server::ServerOptions same_address;
  same_address.port = svc->port();
  svc.reset();
  svc.emplace(service_options, same_address);
  auto added = m.account->add_computer(*m.store, kDevice, "Desk", "aaaa1111bbbb2222");
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->server_version, 2u);  // uploaded, not only kept on this machine
  svc->accounts().set_online("aaaa1111bbbb2222", true);
  auto online = m.account->presence();
  ASSERT_TRUE(online.ok()) << online.error().message;
  EXPECT_EQ(online->online, std::vector<std::string>{"aaaa1111bbbb2222"});

  m.restart();
  m.account->check_saved_session(*m.store);
  EXPECT_EQ(m.token("alice"), token);
}

TEST(AccountService, RefusedInputSendsNothing) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  const std::string rule =
      "Username must be 3–32 characters: lowercase letters, digits, dots, underscores or hyphens, starting with a "
      "letter or digit.";
  EXPECT_EQ(m.account->login(*m.store, "ab", kPassword).error().message, rule);
  EXPECT_EQ(m.account->register_account(*m.store, std::string(33, 'a'), kPassword).error().message, rule);
  EXPECT_EQ(m.account->login(*m.store, "alice", "1234567").error().message, "Password must be 8–128 characters.");
  EXPECT_EQ(m.account->login(*m.store, "alice", std::string(129, 'p')).error().message,
            "Password must be 8–128 characters.");
  EXPECT_EQ(m.account->unlock(*m.store, kPassword).error().message, "No saved account on this machine.");
  EXPECT_EQ(m.account->add_computer(*m.store, kDevice, "Desk", "aa00000000000000").error().message,
            "Not signed in — unlock or sign in first.");
  EXPECT_EQ(m.account->add_computer(*m.store, kDevice, "Desk", "  ").error().message, "Enter a connection code.");
  EXPECT_EQ(m.account->rename_computer(*m.store, kDevice, "id", " ").error().message, "Enter a name.");
  EXPECT_EQ(m.account->presence().error().message, "Not signed in — unlock or sign in first.");
  EXPECT_EQ(svc.accounts().account_requests(), 0u);
  std::string eight_multibyte;
  for (int i = 0; i < 8; ++i) eight_multibyte += "\xc3\xa4";
  EXPECT_TRUE(check_password(eight_multibyte).ok());
}

TEST(AccountService, TwoMachinesEditingOneListMergeAfterAConflict) {
  RunningAccounts svc;
  Machine a(svc.base_url());
  Machine b(svc.base_url());
  ASSERT_TRUE(a.account->register_account(*a.store, "alice", kPassword).ok());
  ASSERT_TRUE(b.store->add_favorite("Old", "ff00000000000000").ok());
  ASSERT_TRUE(b.account->login(*b.store, "alice", kPassword).ok());
  EXPECT_EQ(b.codes(), std::vector<std::string>{"ff00000000000000"});  // B's favorite joined the list
  EXPECT_EQ(b.account->session()->version, 2u);

  auto added_a = a.account->add_computer(*a.store, kDevice, "Lab", " AA11000000000000 ");  // A is behind: conflict, merge
  ASSERT_TRUE(added_a.ok()) << added_a.error().message;
  EXPECT_EQ(a.codes(), (std::vector<std::string>{"ff00000000000000", "aa11000000000000"}));
  EXPECT_EQ(a.account->session()->version, 3u);
  auto added_b = b.account->add_computer(*b.store, kDevice, "Home", "bb22000000000000");
  ASSERT_TRUE(added_b.ok());
  EXPECT_EQ(b.codes(), (std::vector<std::string>{"ff00000000000000", "aa11000000000000", "bb22000000000000"}));
  EXPECT_EQ(added_b->server_version, 4u);
  // Every stored list replaces the favorites.
  ASSERT_EQ(b.store->favorites().size(), 3u);
  EXPECT_EQ(b.store->favorites()[2].code, "bb22000000000000");

  // Renaming on one side wins by its newer time after the next merge.
  const std::string id = b.account->session()->computers[0].id;
  ASSERT_TRUE(b.account->rename_computer(*b.store, kDevice, id, "Renamed").ok());
  ASSERT_TRUE(a.account->login(*a.store, "alice", kPassword).ok());
  EXPECT_EQ(a.account->session()->computers[0].name, "Renamed");
  EXPECT_EQ(a.codes(), (std::vector<std::string>{"ff00000000000000", "aa11000000000000", "bb22000000000000"}));
  const auto uploads = svc.accounts().account_requests();
  EXPECT_EQ(a.store->roster()->version, 5u);  // the service's copy was cached, nothing uploaded

  EXPECT_EQ(a.account->remove_computer(*a.store, kDevice, "nope").error().message, "Computer not found.");
  EXPECT_EQ(svc.accounts().account_requests(), uploads);
}

// Another machine of the account takes up each change with sync_computers(): additions, renames and
// removals, a change that could not go up merged with the service's newer list, and a service that
// lost the list gets this machine's again.
TEST(AccountService, SyncTakesUpTheOtherMachinesChanges) {
  RunningAccounts svc;
  Machine a(svc.base_url());
  Machine b(svc.base_url());
  ASSERT_TRUE(a.account->register_account(*a.store, "alice", kPassword).ok());
  ASSERT_TRUE(b.account->login(*b.store, "alice", kPassword).ok());

  ASSERT_TRUE(a.account->add_computer(*a.store, kDevice, "Lab", code_of(1)).ok());
  const auto unchanged = svc.accounts().account_requests();
  auto synced = b.account->sync_computers(*b.store, kDevice);
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_EQ(b.codes(), std::vector<std::string>{code_of(1)});
  ASSERT_EQ(b.store->favorites().size(), 1u);
  EXPECT_EQ(b.store->favorites()[0].name, "Lab");
  EXPECT_EQ(b.store->roster()->version, a.account->session()->version);
  EXPECT_EQ(synced->server_version, a.account->session()->version);
  EXPECT_EQ(svc.accounts().account_requests(), unchanged + 1);  // one read, nothing uploaded
  // Nothing new: nothing changes.
  ASSERT_TRUE(b.account->sync_computers(*b.store, kDevice).ok());
  EXPECT_EQ(svc.accounts().account_requests(), unchanged + 2);

  const std::string id = a.account->session()->computers[0].id;
  ASSERT_TRUE(a.account->rename_computer(*a.store, kDevice, id, "Lab 2").ok());
  ASSERT_TRUE(b.account->sync_computers(*b.store, kDevice).ok());
  EXPECT_EQ(b.store->favorites()[0].name, "Lab 2");
  ASSERT_TRUE(a.account->remove_computer(*a.store, kDevice, id).ok());
  ASSERT_TRUE(b.account->sync_computers(*b.store, kDevice).ok());
  EXPECT_TRUE(b.codes().empty());
  EXPECT_TRUE(b.store->favorites().empty());

  // B's change that did not reach the service meets A's newer list: both are kept, and go up.
  const RefusingPort down;
  b.account->set_base_url(down.http_url());
  ASSERT_TRUE(b.account->add_computer(*b.store, kDevice, "Home", code_of(2)).ok());
  EXPECT_FALSE(b.account->sync_computers(*b.store, kDevice).ok());  // out of reach: nothing changes
  EXPECT_EQ(b.codes(), std::vector<std::string>{code_of(2)});
  ASSERT_TRUE(a.account->add_computer(*a.store, kDevice, "Den", code_of(3)).ok());
  b.account->set_base_url(svc.base_url());
  ASSERT_TRUE(b.account->sync_computers(*b.store, kDevice).ok());
  EXPECT_EQ(b.codes(), (std::vector<std::string>{code_of(3), code_of(2)}));
  ASSERT_TRUE(a.account->sync_computers(*a.store, kDevice).ok());
  EXPECT_EQ(a.codes(), (std::vector<std::string>{code_of(3), code_of(2)}));
}

// Without a keyring the sign-in cannot be kept: account.json is not written, so the next start does not
// offer to unlock an account whose token is nowhere.
TEST(AccountService, AKeyringFailureWritesNoAccountFile) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  m.keyring->fail_all("the keyring is locked");
  auto created = m.account->register_account(*m.store, "alice", kPassword);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, "credential manager: secret service store: the keyring is locked");
  EXPECT_FALSE(m.store->account().has_value());
  auto signed_in = m.account->login(*m.store, "alice", kPassword);
  ASSERT_FALSE(signed_in.ok());
  EXPECT_EQ(signed_in.error().message, "credential manager: secret service store: the keyring is locked");
  EXPECT_FALSE(m.store->account().has_value());
  m.keyring->fail_all("");
  ASSERT_TRUE(m.account->login(*m.store, "alice", kPassword).ok());
  EXPECT_TRUE(m.store->account().has_value());
}

TEST(AccountService, OfflineEditsStayLocalAndPresenceAsksAboutTheFirstFifty) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  ASSERT_TRUE(m.account->register_account(*m.store, "alice", kPassword).ok());
  EXPECT_TRUE(m.account->presence()->online.empty());  // no computers, no request

  const RefusingPort down;
  m.account->set_base_url(down.http_url());
  {
    base::DiagCapture diag;
    auto added = m.account->add_this_computer(*m.store, kDevice, "This PC");
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_TRUE(diag.contains("account: roster upload failed, keeping local cache: network error: "));
    EXPECT_TRUE(added->computers[0].is_self);
    EXPECT_EQ(added->server_version, 1u);
    EXPECT_EQ(m.store->favorites().size(), 1u);
    // Adding this machine again keeps its name.
    auto again = m.account->add_this_computer(*m.store, kDevice, "Other Name");
    EXPECT_EQ(again->computers[0].entry.name, "This PC");
  }

  m.account->set_base_url(svc.base_url());
  for (int i = 1; i < 60; ++i) {
    char code[17];
    std::snprintf(code, sizeof code, "%016x", i);
    ASSERT_TRUE(m.account->add_computer(*m.store, kDevice, "PC", code).ok());
  }
  EXPECT_EQ(m.account->session()->computers.size(), 60u);
  svc.accounts().set_online(std::string(kDevice), true);
  svc.accounts().set_online("0000000000000031", true);  // the 50th entry
  svc.accounts().set_online("0000000000000032", true);  // the 51st: not asked about
  auto online = m.account->presence();
  ASSERT_TRUE(online.ok()) << online.error().message;
  EXPECT_EQ(online->online, (std::vector<std::string>{std::string(kDevice), "0000000000000031"}));
}

TEST(AccountService, TheListHoldsAtMost128) {
  RunningAccounts svc;
  Machine m(svc.base_url());
  ASSERT_TRUE(m.account->register_account(*m.store, "alice", kPassword).ok());
  const RefusingPort down;
  m.account->set_base_url(down.http_url());  // 128 uploads would only slow this down
  base::DiagCapture quiet;
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(m.account->add_computer(*m.store, kDevice, "PC", code_of(i)).ok());
  }
  EXPECT_EQ(m.account->add_computer(*m.store, kDevice, "PC", code_of(999)).error().message,
            "Your computers list is full (128). Remove one first.");
  EXPECT_TRUE(m.account->add_computer(*m.store, kDevice, "Renamed", code_of(5)).ok());  // an existing code still renames
}

}  // namespace
}  // namespace account

namespace account {
namespace {

// Counts the calls that reach the service; every one fails as if the network were down.
class CountingApi final : public node::AccountApi {
 public:
  explicit CountingApi(int* calls) : calls_(calls) {}
  node::AccountResult<std::string> register_account(const node::RegisterParams&) override { return down(); }
  node::AccountResult<protocol::AccountResponse::LoginPre> login_pre(std::string_view) override { return down(); }
  node::AccountResult<protocol::AccountResponse::Login> login(std::string_view, std::string_view) override { return down(); }
  node::AccountResult<void> logout(std::string_view) override { return down(); }
  node::AccountResult<protocol::AccountResponse::RosterGet> roster_get(std::string_view) override { return down(); }
  node::AccountResult<std::uint32_t> roster_put(std::string_view, std::string_view, std::string_view, std::uint32_t) override {
    return down();
  }
  node::AccountResult<std::vector<std::string>> presence(std::string_view, const std::vector<std::string>&) override {
    return down();
  }

 private:
  node::AccountError down() {
    ++*calls_;
    node::AccountError e;
    e.message = "down";
    return e;
  }
  int* calls_;
};

// The token check runs without the commands' URL prologue; it never sends the saved token over plain
// http to another machine.
TEST(AccountService, TheSavedTokenNeverGoesOverPlainHttpToAnotherMachine) {
  testsupport::TempDir dir;
  auto keyring = std::make_shared<store::MemoryCredentials>();
  auto opened = store::Store::open(dir.path());
  ASSERT_TRUE(opened.ok());
  store::Store store = std::move(opened).value();
  ASSERT_TRUE(store.save_account(store::AccountDoc{1, "alice", std::string(32, '0'), std::string(32, '0'),
                                                   std::string(96, '0'), std::string(24, '0')}).ok());
  ASSERT_TRUE(keyring->store(CredentialKind::AccountSession)->save("alice", std::string(64, 'a')).ok());
  int calls = 0;
  AccountServiceOptions options;
  options.make_client = [&](std::string_view) { return std::make_unique<CountingApi>(&calls); };
  auto service = make_account_service("http://accounts.example", keyring, options);
  base::DiagCapture quiet;
  service->check_saved_session(store);
  EXPECT_EQ(calls, 0);
  service->set_base_url("http://127.0.0.1:9");
  service->check_saved_session(store);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(keyring->peek(CredentialKind::AccountSession, "alice").has_value());  // not refused, only unreachable
}

}  // namespace
}  // namespace account
