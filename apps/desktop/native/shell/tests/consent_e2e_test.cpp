// A stranger asks to control this machine while its user is busy in the window, in the real windows of
// two applications (a host and a stranger's controller) against the development service on loopback.
// A click meant for the Connect under the pointer, or Enter at the end of a chat line, that comes as the
// request arrives lets nobody in, the page moves nothing under the pointer, and the line typed stays in
// its field; an Enter once the card has been shown a while accepts. Then the two chat, though neither
// has saved the other: the line is shown by the machine's code, answered, still there after a restart,
// and the machine is saved under a name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "child_process.hpp"
#include "driven_app.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHostCode = "d4d4d4d4d4d4d4d4";
constexpr const char* kStrangerCode = "e5e5e5e5e5e5e5e5";
// How long the consent card takes no Accept (CONSENT_ARM_MS of the front end).
constexpr double kArmMs = 1000;
const std::string kCard = "//*[@role='alertdialog' and @aria-label='Connection request']";
const std::string kArmedAccept = kCard + kAccept;
const std::string kChatField = "//input[@aria-label='Chat message']";
const std::string kSelectedConnect = "//div[contains(@class,'selected')]" + button("Connect");

// Records in the page when the consent card came and every key and pointer press after it, with what
// it was pressed on, on the page's own clock; read back by probe().
void install_probe(DrivenApp& app) {
  app.client().execute(
      "window.__probe = {shown: null, presses: []};"
      "if (window.__probing) return; window.__probing = true;"
      "const seen = () => { if (window.__probe.shown === null && document.querySelector('[role=alertdialog]'))"
      "  window.__probe.shown = performance.now(); };"
      "new MutationObserver(seen).observe(document.body, {childList: true, subtree: true});"
      "const press = (e) => window.__probe.presses.push({t: performance.now(), kind: e.type,"
      "  on: ((e.target.closest && e.target.closest('button, input')) || e.target).textContent ||"
      "      e.target.getAttribute('aria-label') || ''});"
      "addEventListener('keydown', press, true); addEventListener('pointerdown', press, true);");
}
json probe(DrivenApp& app) { return app.client().execute("return window.__probe"); }

// Waits in the page for the consent card and returns as soon as it is there (true), or false after
// `limit`: the press that follows comes as close to its arrival as the driver allows.
bool card_arrived(DrivenApp& app, std::chrono::seconds limit) {
  return wait_until(limit, [&] {
    return app.client().execute_async(
               "const done = arguments[arguments.length - 1];"
               "if (document.querySelector('[role=alertdialog]')) return done(true);"
               "const o = new MutationObserver(() => { if (document.querySelector('[role=alertdialog]')) {"
               "  o.disconnect(); done(true); } });"
               "o.observe(document.body, {childList: true, subtree: true});"
               "setTimeout(() => { o.disconnect(); done(false); }, 10000);") == json(true);
  });
}

// The centre of an element in the window's coordinates.
json centre_of(DrivenApp& app, const std::string& xpath) {
  return app.client().execute("const e = document.evaluate(" + json(xpath).dump() +
                              ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                              "if (!e) return null; const r = e.getBoundingClientRect();"
                              "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),"
                              "        top: r.top, left: r.left};");
}

json actions(DrivenApp& app, const json& sources) {
  const json body = {{"actions", sources}};
  return app.client().session("POST", "/actions", &body);
}
json pointer_to(const json& at, bool click) {
  json steps = json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", at["x"]}, {"y", at["y"]}}});
  if (click) {
    steps.push_back({{"type", "pointerDown"}, {"button", 0}});
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
  }
  return json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}});
}
json enter_key() {
  return json::array({{{"type", "key"},
                       {"id", "keyboard"},
                       {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE007"}}, {{"type", "keyUp"}, {"value", "\uE007"}}})}}});
}

std::string field_value(DrivenApp& app, const std::string& xpath) {
  const json v = app.client().execute("const e = document.evaluate(" + json(xpath).dump() +
                                      ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                                      "return e ? e.value : null");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Draws a dot where the pointer is, for a screenshot (the driver's shots show no pointer).
void mark_pointer(DrivenApp& app, const json& at) {
  app.client().execute("const d = document.createElement('div'); d.style.cssText = 'position:fixed;left:" +
                       std::to_string(at["x"].get<int>() - 6) + "px;top:" + std::to_string(at["y"].get<int>() - 6) +
                       "px;width:12px;height:12px;border-radius:6px;background:#f0f;border:2px solid #fff;"
                       "z-index:1000;pointer-events:none'; d.id = 'pointer-mark'; document.body.appendChild(d);");
}

// An X server, the development service and two homes, for this machine (the host) and the stranger.
class Stranger : public WindowStage {
 protected:
  void SetUp() override {
    WindowStage::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(shots);
    write_app_settings(host_home, kHostCode, "Front desk", url, true);
    write_app_settings(stranger_home, kStrangerCode, "Stranger", url, true);
  }

  // The stranger asks to connect to the host by its code.
  void request(DrivenApp& stranger) {
    ASSERT_TRUE(stranger.type(kCodeField, kHostCode));
    ASSERT_TRUE(stranger.click(kConnect));
  }

  testsupport::TempDir host_home, stranger_home;
  const std::filesystem::path shots = ORVELLO_CONSENT_SHOTS_DIR;
};

TEST_F(Stranger, AClickOrEnterAsTheRequestComesLetsNobodyInAndMovesNothing) {
  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  DrivenApp stranger(server->display(), stranger_home);
  ASSERT_TRUE(stranger.start());

  // The host's user shares this machine, saves another machine and has it selected.
  ASSERT_TRUE(host.click(button("Share this machine")));
  ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
  // The rail's form opens on the click its button takes: beside a busy build a click once went
  // without the form (the button not pressed); a button not pressed is clicked again.
  const std::string name_field = "//input[@aria-label='Machine name']";
  for (int i = 0; i < 3 && host.element(name_field, i == 0 ? 0s : 10s).empty(); ++i) {
    ASSERT_TRUE(host.click("//button[@aria-pressed='false' and normalize-space()='+ Add']"));
  }
  ASSERT_TRUE(host.type(name_field, "Workshop"));
  ASSERT_TRUE(host.type("//form[contains(@class,'rail-add')]//input[@aria-label='Connection code']", "f6f6f6f6f6f6f6f6"));
  ASSERT_TRUE(host.click("//form[contains(@class,'rail-add')]" + button("Save")));
  ASSERT_TRUE(host.shows({"Workshop", "No messages yet with Workshop."}));
  ASSERT_FALSE(host.element(kSelectedConnect).empty()) << host.text();

  // The pointer rests on Connect as the request comes, and the user clicks at once.
  const json connect_at = centre_of(host, kSelectedConnect);
  ASSERT_TRUE(connect_at.is_object()) << host.text();
  actions(host, pointer_to(connect_at, false));
  install_probe(host);
  ASSERT_NO_FATAL_FAILURE(request(stranger));
  ASSERT_TRUE(card_arrived(host, 60s)) << host.text() << "\n----\n" << stranger.text();
  actions(host, pointer_to(connect_at, true));
  // Nothing moved: Connect is where it was, under the card drawn over the column.
  EXPECT_EQ(centre_of(host, kSelectedConnect), connect_at);
  const json clicked = probe(host);
  mark_pointer(host, connect_at);
  host.shot(shots / "01-card-over-the-page-pointer-where-connect-was.png");
  host.client().execute("document.getElementById('pointer-mark').remove()");
  ASSERT_TRUE(clicked["presses"].is_array() && !clicked["presses"].empty()) << clicked.dump();
  const json& click = clicked["presses"][0];
  if (click["on"] == "Accept" && click["t"].get<double>() - clicked["shown"].get<double>() >= kArmMs) {
    GTEST_SKIP() << "the click came " << click["t"].get<double>() - clicked["shown"].get<double>()
                 << " ms after the card: too late to be the stray click this test is about";
  }
  // The host's user then declines: had the click let the stranger in, there would be a session.
  ASSERT_TRUE(host.click(button("Reject")));
  ASSERT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host.text();
  EXPECT_EQ(host.text().find("is controlling this machine"), std::string::npos);

  // The user types a chat line and presses Enter just as the next request comes: the card has taken
  // the focus, and the key does nothing there.
  ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
  ASSERT_TRUE(host.type(kChatField, "on my way"));
  install_probe(host);
  ASSERT_NO_FATAL_FAILURE(request(stranger));
  ASSERT_TRUE(card_arrived(host, 60s)) << host.text() << "\n----\n" << stranger.text();
  actions(host, enter_key());
  const json pressed = probe(host);
  ASSERT_TRUE(pressed["presses"].is_array() && !pressed["presses"].empty()) << pressed.dump();
  const json& key = pressed["presses"][0];
  ASSERT_EQ(key["on"], "Accept") << pressed.dump();
  if (key["t"].get<double>() - pressed["shown"].get<double>() >= kArmMs) {
    GTEST_SKIP() << "Enter came " << key["t"].get<double>() - pressed["shown"].get<double>()
                 << " ms after the card: too late to be the stray key this test is about";
  }
  EXPECT_EQ(field_value(host, kChatField), "on my way");
  EXPECT_FALSE(host.element(kCard, 0ms).empty()) << host.text();
  // Once the card has been shown a while, Enter on Accept is meant for it.
  ASSERT_FALSE(host.element(kArmedAccept, 10s).empty()) << host.text();
  EXPECT_FALSE(stranger.element(button("Cancel request"), 0ms).empty()) << "the stranger is no longer waiting\n" << stranger.text();
  actions(host, enter_key());
  ASSERT_TRUE(stranger.shows({"Session live"}, 60s)) << host.text();
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s));
  // The line was never sent, and the focus is back in it.
  EXPECT_EQ(field_value(host, kChatField), "on my way");
  EXPECT_EQ(host.client().execute("return document.activeElement && document.activeElement.getAttribute('aria-label')"),
            json("Chat message"));
  EXPECT_TRUE(host.shows({"No messages yet with Workshop."}, 0ms));
  host.shot(shots / "02-accepted-after-the-guard-line-kept.png");
}

TEST_F(Stranger, ALineFromAMachineInNoSavedListIsShownAnsweredKeptAndSaved) {
  auto host = std::make_unique<DrivenApp>(server->display(), host_home);
  ASSERT_TRUE(host->start());
  DrivenApp stranger(server->display(), stranger_home);
  ASSERT_TRUE(stranger.start());
  ASSERT_TRUE(host->click(button("Share this machine")));
  ASSERT_FALSE(host->element("//*[@aria-label='Host: Online']", 30s).empty()) << host->text();

  // A session between the two, accepted once the card may be answered; neither saved the other.
  ASSERT_NO_FATAL_FAILURE(request(stranger));
  ASSERT_TRUE(host->click(kArmedAccept));
  ASSERT_TRUE(stranger.shows({"Session live"}, 60s)) << host->text();

  // The stranger, shown the host by its code, writes to it.
  const std::string unsaved_row = "//nav[@aria-label='Machines']//button[contains(@class,'rail-pick') and contains(., '";
  ASSERT_TRUE(stranger.shows({"Not among your saved machines."}));
  ASSERT_TRUE(stranger.type(kChatField, "Thanks, I'm in. Which printer is it?"));
  ASSERT_TRUE(stranger.click("//form[contains(@class,'conversation-compose')]" + button("Send")));

  // The host lists the stranger by its code, shows the line and answers it.
  ASSERT_TRUE(host->click(unsaved_row + kStrangerCode + "') and contains(., 'not saved')]"));
  ASSERT_TRUE(host->shows({"Thanks, I'm in. Which printer is it?", "Not among your saved machines."}));
  ASSERT_TRUE(host->type(kChatField, "The one in the hall, thank you!"));
  ASSERT_TRUE(host->click("//form[contains(@class,'conversation-compose')]" + button("Send")));
  ASSERT_TRUE(stranger.shows({"The one in the hall, thank you!"}, 30s));
  host->shot(shots / "03-answered-line-from-an-unsaved-machine.png");
  stranger.shot(shots / "04-the-answer-on-the-other-side.png");

  // After a restart the conversation is still listed and shown; the user saves the machine.
  ASSERT_TRUE(stranger.click(button("Disconnect")));
  ASSERT_TRUE(stranger.shows({"You ended the session."}, 30s));
  host.reset();
  host = std::make_unique<DrivenApp>(server->display(), host_home);
  ASSERT_TRUE(host->start());
  ASSERT_TRUE(host->click(unsaved_row + kStrangerCode + "') and contains(., 'not saved')]"));
  ASSERT_TRUE(host->shows({"Thanks, I'm in. Which printer is it?", "The one in the hall, thank you!"}));
  EXPECT_FALSE(host->element(kChatField + "[not(@disabled)]", 5s).empty()) << host->text();
  ASSERT_TRUE(host->type("//input[@aria-label='Name for this machine']", "Helper"));
  ASSERT_TRUE(host->click(button("Save machine")));
  ASSERT_TRUE(host->shows({"Helper", "code " + std::string(kStrangerCode)}));
  EXPECT_FALSE(host->element("//h2[normalize-space()='Helper']", 10s).empty()) << host->text();
  EXPECT_EQ(host->element(unsaved_row + kStrangerCode + "')]", 0ms), "") << host->text();
  host->shot(shots / "05-saved-after-a-restart.png");
}

}  // namespace
}  // namespace shell::testing
