// A stranger asks to control this machine while its user is busy in the window, in the real windows of
// two applications (a host and a stranger's controller, and a third machine the host's user chats
// with) against the development service on loopback. A click on Accept the moment the card comes, or
// Enter on it while nothing else had the focus, lets nobody in; an Enter once the card has been shown
// a while does. A user who goes on typing a chat line as requests come keeps typing into the line, and
// its Enter sends it; Tab and Enter then accept. A request's card and the notices move nothing in the
// column under the pointer. Then the two chat, though neither has saved the other: the line is shown
// by the machine's code, answered, still there after a restart, and the machine is saved under a name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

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
constexpr const char* kFriendCode = "c6c6c6c6c6c6c6c6";
// How long the consent card takes no Accept (CONSENT_ARM_MS of the front end).
constexpr double kArmMs = 1000;
const std::string kCard = "//*[@role='alertdialog' and @aria-label='Connection request']";
const std::string kArmedAccept = kCard + kAccept;
const std::string kChatField = "//input[@aria-label='Chat message']";
const std::string kSelectedConnect = "//div[contains(@class,'selected')]" + button("Connect");

// Records in the page when the consent card came and every key and pointer press after it, with what
// it was pressed on (the focused element for a key), on the page's own clock; read back by probe().
// With `hold_after_ms`, a press that comes that long after the card or later is kept from the page
// (marked "held"): a driver too slow to press while the card is new lets the test ask again rather
// than answer the card.
void install_probe(DrivenApp& app, double hold_after_ms = 0) {
  app.client().execute(
      "window.__probe = {shown: null, presses: [], hold: " + (hold_after_ms > 0 ? std::to_string(hold_after_ms) : "null") + "};"
      "if (window.__probing) return; window.__probing = true;"
      "const seen = () => { if (window.__probe.shown === null && document.querySelector('[role=alertdialog]'))"
      "  window.__probe.shown = performance.now(); };"
      "new MutationObserver(seen).observe(document.body, {childList: true, subtree: true});"
      "const name = (el) => !el ? '' : ((el.closest && el.closest('button, input')) || el).getAttribute('aria-label') ||"
      "  ((el.closest && el.closest('button, input')) || el).textContent || '';"
      "const late = () => { const p = window.__probe; return p.hold !== null && p.shown !== null && performance.now() - p.shown >= p.hold; };"
      "const hold = (e) => { if (!late()) return false; e.stopImmediatePropagation(); e.preventDefault(); return true; };"
      "addEventListener('keydown', (e) => { const t = performance.now(), on = name(document.activeElement);"
      "  window.__probe.presses.push({t, kind: 'key', key: e.key, on, held: hold(e)}); }, true);"
      "addEventListener('pointerdown', (e) => { const t = performance.now();"
      "  window.__probe.presses.push({t, kind: 'pointer', on: name(e.target), held: hold(e)}); }, true);"
      "for (const kind of ['keypress', 'keyup', 'pointerup', 'mousedown', 'mouseup', 'click']) addEventListener(kind, hold, true);");
}
// Lets every press through again.
void release_probe(DrivenApp& app) { app.client().execute("if (window.__probe) window.__probe.hold = null;"); }
json probe(DrivenApp& app) { return app.client().execute("return window.__probe"); }

// Waits in the page for the consent card and returns the centre of its Accept as soon as it is there,
// or null after `limit`: the press that follows comes as close to its arrival as the driver allows.
json card_arrived(DrivenApp& app, std::chrono::seconds limit) {
  json at;
  wait_until(limit, [&] {
    at = app.client().execute_async(
        "const done = arguments[arguments.length - 1];"
        "const accept = () => { const c = document.querySelector('[role=alertdialog]'); if (!c) return null;"
        "  const b = [...c.querySelectorAll('button')].find((b) => b.textContent === 'Accept');"
        "  const r = b.getBoundingClientRect(); return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}; };"
        "if (accept()) return done(accept());"
        "const o = new MutationObserver(() => { const a = accept(); if (a) { o.disconnect(); done(a); } });"
        "o.observe(document.body, {childList: true, subtree: true});"
        "setTimeout(() => { o.disconnect(); done(null); }, 10000);");
    return at.is_object();
  });
  return at;
}

// Watches, frame by frame, where the columns' parts lie: column_moves() tells each frame in which
// something moved while the consent card was shown (the frame it came in counts, against the one
// before it).
void watch_column(DrivenApp& app) {
  app.client().execute(
      "if (window.__column) window.__column.stop = true;"
      "const w = window.__column = {moves: [], stop: false};"
      "const read = () => [...document.querySelectorAll('.workspace, .rail-list, .center > :not(.consent-slot), .conversation-log')]"
      "  .map((e) => { const r = e.getBoundingClientRect(); return [e.className, Math.round(r.left), Math.round(r.top)]; });"
      "let last = read();"
      "const frame = () => { if (w.stop) return; const now = read();"
      "  if (document.querySelector('[role=alertdialog]') && JSON.stringify(now) !== JSON.stringify(last))"
      "    w.moves.push({at: performance.now(), from: last, to: now});"
      "  last = now; requestAnimationFrame(frame); };"
      "requestAnimationFrame(frame);");
}
json column_moves(DrivenApp& app) {
  return app.client().execute("window.__column.stop = true; return window.__column.moves");
}

// The centre of an element in the window's coordinates.
json centre_of(DrivenApp& app, const std::string& xpath) {
  return app.client().execute("const e = document.evaluate(" + json(xpath).dump() +
                              ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                              "if (!e) return null; const r = e.getBoundingClientRect();"
                              "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),"
                              "        top: r.top, left: r.left};");
}

// Where everything of the page lies, but the card and what is inside it and the chips that say a state
// (the host's in the rail takes the width of its words): one entry per element, in the page's order,
// with its box and a short name.
json layout(DrivenApp& app) {
  return app.client().execute(
      "return [...document.querySelectorAll('.app *')].filter((e) => !e.closest('.consent-slot') &&"
      "  !e.closest('.chip') && e.getClientRects().length > 0).map((e) => { const r = e.getBoundingClientRect();"
      "  return [e.tagName + '.' + String(e.className).split(' ')[0] + ' ' + (e.textContent || '').slice(0, 24),"
      "          r.left, r.top, r.width, r.height]; })");
}
// What moved by more than a pixel from `before` to `after` (the same elements, in the same order).
std::string moved(const json& before, const json& after) {
  if (before.size() != after.size()) return "the page has other elements: " + before.dump() + "\n----\n" + after.dump();
  std::string out;
  for (std::size_t i = 0; i < before.size(); ++i) {
    for (std::size_t k = 1; k < 5; ++k) {
      if (std::abs(before[i][k].get<double>() - after[i][k].get<double>()) > 1.0) {
        out += before[i].dump() + " -> " + after[i].dump() + "\n";
        break;
      }
    }
  }
  return out;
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
// Keys pressed one after another, `pause` apart ("\n" is Enter, "\t" Tab).
json keys(const std::string& text, std::chrono::milliseconds pause = 0ms) {
  json steps = json::array();
  for (const char c : text) {
    const std::string value = c == '\n' ? "\uE007" : c == '\t' ? "\uE004" : std::string(1, c);
    steps.push_back({{"type", "keyDown"}, {"value", value}});
    steps.push_back({{"type", "keyUp"}, {"value", value}});
    if (pause > 0ms) steps.push_back({{"type", "pause"}, {"duration", pause.count()}});
  }
  return json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}});
}

std::string field_value(DrivenApp& app, const std::string& xpath) {
  const json v = app.client().execute("const e = document.evaluate(" + json(xpath).dump() +
                                      ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                                      "return e ? e.value : null");
  return v.is_string() ? v.get<std::string>() : v.dump();
}
std::string focused(DrivenApp& app) {
  const json v = app.client().execute(
      "const e = document.activeElement; return !e || e === document.body ? '' : e.getAttribute('aria-label') || e.textContent");
  return v.is_string() ? v.get<std::string>() : "";
}
// The bodies of the lines this machine's user sent in the conversation shown.
std::vector<std::string> lines_sent(DrivenApp& app) {
  return app.client()
      .execute("return [...document.querySelectorAll('.chat-msg.outgoing .chat-body')].map((e) => e.textContent)")
      .get<std::vector<std::string>>();
}

// Draws a dot where the pointer is, for a screenshot (the driver's shots show no pointer).
void mark_pointer(DrivenApp& app, const json& at) {
  app.client().execute("const d = document.createElement('div'); d.style.cssText = 'position:fixed;left:" +
                       std::to_string(at["x"].get<int>() - 6) + "px;top:" + std::to_string(at["y"].get<int>() - 6) +
                       "px;width:12px;height:12px;border-radius:6px;background:#f0f;border:2px solid #fff;"
                       "z-index:1000;pointer-events:none'; d.id = 'pointer-mark'; document.body.appendChild(d);");
}
void unmark_pointer(DrivenApp& app) {
  app.client().execute("const d = document.getElementById('pointer-mark'); if (d) d.remove()");
}

// An X server, the development service and the homes of this machine (the host), the stranger and a
// friend the host's user chats with.
class Stranger : public WindowStage {
 protected:
  void SetUp() override {
    WindowStage::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(shots);
    write_app_settings(host_home, kHostCode, "Front desk", url, true);
    write_app_settings(stranger_home, kStrangerCode, "Stranger", url, true);
    write_app_settings(friend_home, kFriendCode, "Bob", url, true);
  }

  // The host's user shares this machine, and it is Online for requests.
  void share(DrivenApp& host) {
    ASSERT_TRUE(host.click(button("Share this machine")));
    ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
  }
  // The stranger (or the friend) asks to connect to the host by its code.
  void request(DrivenApp& from) {
    ASSERT_TRUE(from.type(kCodeField, kHostCode));
    ASSERT_TRUE(from.click(kConnect));
  }
  // The host's user saves a machine in the rail, which selects it.
  void save_machine(DrivenApp& host, const std::string& name, const std::string& code) {
    // The rail's form opens on the click its button takes: beside a busy build a click once went
    // without the form (the button not pressed); a button not pressed is clicked again.
    const std::string name_field = "//input[@aria-label='Machine name']";
    for (int i = 0; i < 3 && host.element(name_field, i == 0 ? 0s : 10s).empty(); ++i) {
      ASSERT_TRUE(host.click("//button[@aria-pressed='false' and normalize-space()='+ Add']"));
    }
    ASSERT_TRUE(host.type(name_field, name));
    ASSERT_TRUE(host.type("//form[contains(@class,'rail-add')]//input[@aria-label='Connection code']", code));
    ASSERT_TRUE(host.click("//form[contains(@class,'rail-add')]" + button("Save")));
    ASSERT_TRUE(host.shows({"No messages yet with " + name + "."}));
  }
  // Both are ready for the next request: the host shares, the stranger's role is Online again.
  void ready(DrivenApp& host, DrivenApp& from) {
    ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
    ASSERT_FALSE(from.element(kCodeField, 30s).empty()) << from.text();
  }

  // The stranger asks, `setup` readies the host, and `press` is done on it the moment the card is
  // there (given the centre of Accept). A press the driver could not make well within the card's
  // guard is kept from the page; the request is then declined and asked again. The page's record of
  // the press that came in time.
  json press_as_card_comes(DrivenApp& host, DrivenApp& stranger, const std::function<void()>& setup,
                           const std::function<void(const json&)>& press) {
    constexpr double kHoldAfterMs = kArmMs - 150;
    json seen;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ready(host, stranger);
      setup();
      install_probe(host, kHoldAfterMs);
      request(stranger);
      if (HasFatalFailure()) return json();
      const json accept_at = card_arrived(host, 60s);
      EXPECT_TRUE(accept_at.is_object()) << host.text() << "\n----\n" << stranger.text();
      if (!accept_at.is_object()) return json();
      press(accept_at);
      seen = probe(host);
      release_probe(host);
      if (seen["presses"].is_array() && !seen["presses"].empty() && !seen["presses"][0]["held"].get<bool>()) return seen;
      EXPECT_TRUE(host.click(kCard + button("Reject")));
      EXPECT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host.text();
    }
    ADD_FAILURE() << "the driver never pressed within " << kHoldAfterMs << " ms of the card in five requests, and the "
                  << "test could not check what it is about; the last: " << seen.dump();
    return json();
  }

  testsupport::TempDir host_home, stranger_home, friend_home;
  const std::filesystem::path shots = ORVELLO_CONSENT_SHOTS_DIR;
};

TEST_F(Stranger, AClickOrEnterAsTheRequestComesLetsNobodyInAndMovesNothing) {
  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  DrivenApp stranger(server->display(), stranger_home);
  ASSERT_TRUE(stranger.start());

  // The host's user shares this machine, saves another machine and has it selected.
  ASSERT_NO_FATAL_FAILURE(share(host));
  ASSERT_NO_FATAL_FAILURE(save_machine(host, "Workshop", "f6f6f6f6f6f6f6f6"));
  ASSERT_FALSE(host.element(kSelectedConnect).empty()) << host.text();

  // The pointer rests on Connect as the request comes, and the user clicks Accept the moment it is
  // there: the click comes while the card is new and does nothing.
  const json connect_at = centre_of(host, kSelectedConnect);
  ASSERT_TRUE(connect_at.is_object()) << host.text();
  json before, accept_at;
  const json clicked = press_as_card_comes(
      host, stranger,
      [&] {
        actions(host, pointer_to(connect_at, false));
        before = layout(host);
      },
      [&](const json& at) {
        accept_at = at;
        actions(host, pointer_to(at, true));
      });
  ASSERT_FALSE(clicked.is_null());
  ASSERT_EQ(clicked["presses"][0]["on"], "Accept") << clicked.dump();
  // Nothing under the card moved, the card is up, and the stranger still waits.
  EXPECT_EQ(moved(before, layout(host)), "");
  EXPECT_EQ(centre_of(host, kSelectedConnect), connect_at);
  std::this_thread::sleep_for(2s);  // a pointer that rests on the card moves nothing either
  EXPECT_EQ(moved(before, layout(host)), "");
  EXPECT_FALSE(host.element(kCard, 0ms).empty()) << host.text();
  EXPECT_FALSE(stranger.element(button("Cancel request"), 0ms).empty()) << stranger.text();
  mark_pointer(host, accept_at);
  host.shot(shots / "01-card-over-the-page-click-on-accept-while-new.png");
  unmark_pointer(host);
  // The host's user then declines: had the click let the stranger in, there would be a session.
  ASSERT_TRUE(host.click(button("Reject")));
  ASSERT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host.text();
  EXPECT_EQ(host.text().find("is controlling this machine"), std::string::npos);

  // A request withdrawn while the pointer is away leaves a notice that takes its place; the user
  // dismisses it, and the pointer rests where its Dismiss was, in the room it leaves. The next card
  // moves nothing either, from the frame it comes in till it goes.
  // The window is lower now: the centre column scrolls.
  ASSERT_NO_FATAL_FAILURE(ready(host, stranger));
  const json lower = {{"width", 1180}, {"height", 640}};
  host.client().session("POST", "/window/rect", &lower);
  actions(host, pointer_to(centre_of(host, "//h1"), false));
  ASSERT_NO_FATAL_FAILURE(request(stranger));
  ASSERT_FALSE(host.element(kCard, 60s).empty()) << host.text() << "\n----\n" << stranger.text();
  ASSERT_TRUE(stranger.click(button("Cancel request")));
  const std::string withdrawn = "//*[@role='status' and contains(., 'withdrew its connection request')]";
  ASSERT_FALSE(host.element(withdrawn, 30s).empty()) << host.text();
  ASSERT_NO_FATAL_FAILURE(ready(host, stranger));
  watch_column(host);
  ASSERT_TRUE(host.click(withdrawn + button("Dismiss")));
  ASSERT_NO_FATAL_FAILURE(request(stranger));
  ASSERT_TRUE(card_arrived(host, 60s).is_object()) << host.text() << "\n----\n" << stranger.text();
  std::this_thread::sleep_for(2s);
  host.shot(shots / "02-card-after-a-notice-was-dismissed.png");
  ASSERT_TRUE(host.click(kCard + button("Reject")));
  ASSERT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host.text();
  EXPECT_EQ(column_moves(host), json::array());

  // Nothing has the focus and no key went down for a while when the next request comes: Accept takes
  // the focus, an Enter at once does nothing, and one once the card has been shown a while accepts.
  const json pressed = press_as_card_comes(
      host, stranger,
      [&] {
        actions(host, pointer_to(centre_of(host, "//h1"), true));  // a click on the heading: no control has the focus
        EXPECT_EQ(focused(host), "");
      },
      [&](const json&) { actions(host, keys("\n")); });
  ASSERT_FALSE(pressed.is_null());
  ASSERT_EQ(pressed["presses"][0]["on"], "Accept") << pressed.dump();
  EXPECT_FALSE(host.element(kCard, 0ms).empty()) << host.text();
  // Once the card has been shown a while, Enter on Accept is meant for it.
  ASSERT_FALSE(host.element(kArmedAccept, 10s).empty()) << host.text();
  EXPECT_FALSE(stranger.element(button("Cancel request"), 0ms).empty()) << "the stranger is no longer waiting\n" << stranger.text();
  actions(host, keys("\n"));
  ASSERT_TRUE(stranger.shows({"Session live"}, 60s)) << probe(host).dump() << " focus on " << focused(host) << "\n" << host.text();
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s));
  host.shot(shots / "03-accepted-by-enter-after-the-guard.png");
}

// A user who keeps typing a chat line as a request comes (0.2 s, 1.2 s and 2.5 s into a paragraph
// typed at about ten keys a second) keeps typing into the line: nothing is accepted, each Enter sends
// the line, and every character is in the lines sent or in the field, in order. Then Tab leads to
// Accept, and Enter accepts. (Before, the card took the focus from the line: an Enter or a space a
// second later accepted the stranger, and the words typed meanwhile were lost.)
TEST_F(Stranger, TypingGoesOnIntoTheLineAsRequestsComeAndTabThenEnterAccepts) {
  auto host = std::make_unique<DrivenApp>(server->display(), host_home);
  ASSERT_TRUE(host->start());
  DrivenApp stranger(server->display(), stranger_home);
  ASSERT_TRUE(stranger.start());
  ASSERT_NO_FATAL_FAILURE(share(*host));

  // A friend's machine was let in once: the two are paired, and lines to it go through the inbox.
  {
    DrivenApp friend_app(server->display(), friend_home);
    ASSERT_TRUE(friend_app.start());
    ASSERT_NO_FATAL_FAILURE(request(friend_app));
    ASSERT_TRUE(host->click(kArmedAccept));
    ASSERT_TRUE(friend_app.shows({"Session live"}, 60s)) << host->text();
    ASSERT_TRUE(wait_until(30s, [&] {
      const json pairings = host->client().execute_async(
          "const done = arguments[arguments.length - 1];"
          "window.__ORVELLO_IPC__.invoke('pairings_list', {}).then(done, () => done(null));");
      return pairings.dump().find(std::string("\"code\":\"") + kFriendCode + "\",\"created_ms\"") != std::string::npos &&
             pairings.dump().find("\"pending_ack\":false") != std::string::npos;
    })) << "no confirmed pairing with the friend's machine";
    ASSERT_TRUE(friend_app.click(button("Disconnect")));
    ASSERT_TRUE(friend_app.shows({"You ended the session."}, 30s));
  }
  ASSERT_NO_FATAL_FAILURE(save_machine(*host, "Bob", kFriendCode));

  struct Row {
    double arrives_s;       // when the request comes, counted from the first key
    std::string paragraph;  // "\n" is Enter
  };
  const Row rows[] = {
      {0.2, "on my way\nbring the cable too\nand the grey box from the shelf"},
      {1.2, "the printer\nis in the hall by the door\nits paper is in the cupboard"},
      {2.5, "thanks again\nsee you at the desk at noon\nand then we can talk about the"},
  };
  double latency_s = 0.15;  // from the stranger's click to the card, as last measured
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE("the request comes " + std::to_string(row.arrives_s) + " s into the paragraph");
    const bool last = r + 1 == std::size(rows);
    json seen;
    double shown_s = 0;
    std::vector<std::string> sent_before;
    // A request whose card came too early or too late for the row is declined, and asked again.
    bool timed = false;
    for (int attempt = 0; attempt < 4 && !timed; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(ready(*host, stranger));
      ASSERT_TRUE(stranger.type(kCodeField, kHostCode));
      ASSERT_TRUE(host->click(kChatField));
      ASSERT_TRUE(host->type(kChatField, ""));
      sent_before = lines_sent(*host);
      install_probe(*host);
      const auto start = std::chrono::steady_clock::now();
      std::thread asker([&] {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(std::max(0.0, row.arrives_s - latency_s)));
        EXPECT_TRUE(stranger.click(kConnect));
      });
      actions(*host, keys(row.paragraph, 100ms));
      asker.join();
      seen = probe(*host);
      const json& presses = seen["presses"];
      ASSERT_TRUE(presses.is_array() && !presses.empty()) << seen.dump();
      if (seen["shown"].is_null()) {
        ASSERT_TRUE(card_arrived(*host, 60s).is_object()) << host->text();
        seen = probe(*host);
      }
      const double first = presses[0]["t"].get<double>();
      const double end = presses.back()["t"].get<double>();
      shown_s = (seen["shown"].get<double>() - first) / 1000;
      const double left_s = (end - seen["shown"].get<double>()) / 1000;
      // The card comes within a few tenths of a second of the row's time, and more than the guard of
      // typing follows it.
      timed = std::abs(shown_s - row.arrives_s) <= 0.35 && left_s > 1.5;
      latency_s += shown_s - row.arrives_s;
      if (!timed) {
        ASSERT_TRUE(host->click(kCard + button("Reject")));
        ASSERT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host->text();
      }
    }
    ASSERT_TRUE(timed) << "the card came " << shown_s << " s into the paragraph in every attempt; " << seen.dump();

    // Every key after the card went to the line, nothing was accepted, and no character was lost.
    for (const json& p : seen["presses"]) EXPECT_EQ(p["on"], "Chat message") << p.dump();
    EXPECT_FALSE(host->element(kCard, 0ms).empty()) << host->text();
    EXPECT_FALSE(stranger.element(button("Cancel request"), 0ms).empty()) << stranger.text();
    EXPECT_EQ(host->text().find("is controlling this machine"), std::string::npos);
    EXPECT_EQ(focused(*host), "Chat message");
    std::vector<std::string> sent;
    ASSERT_TRUE(wait_until(10s, [&] {
      sent = lines_sent(*host);
      return sent.size() >= sent_before.size() + 2;
    })) << host->text();
    std::string got;
    for (std::size_t i = sent_before.size(); i < sent.size(); ++i) got += sent[i] + "\n";
    EXPECT_EQ(got + field_value(*host, kChatField), row.paragraph);
    if (r == 0) {
      host->shot(shots / "04-card-over-a-user-typing-the-line-goes-on.png");
    }
    if (!last) {
      ASSERT_TRUE(host->click(kCard + button("Reject")));
      ASSERT_TRUE(stranger.shows({"The host declined the connection."}, 30s)) << host->text();
      continue;
    }
    // Tab leads to the card's Accept, and Enter there accepts.
    actions(*host, keys("\t"));
    EXPECT_EQ(focused(*host), "Accept");
    host->shot(shots / "05-tab-leads-to-accept.png");
    actions(*host, keys("\n"));
    ASSERT_TRUE(stranger.shows({"Session live"}, 60s)) << host->text();
    ASSERT_TRUE(host->shows({"is controlling this machine"}, 30s));
    // The focus is back in the line, which kept what was typed after its last Enter.
    EXPECT_EQ(focused(*host), "Chat message");
    EXPECT_EQ(field_value(*host, kChatField), "and then we can talk about the");
  }
}

TEST_F(Stranger, ALineFromAMachineInNoSavedListIsShownAnsweredKeptAndSaved) {
  auto host = std::make_unique<DrivenApp>(server->display(), host_home);
  ASSERT_TRUE(host->start());
  DrivenApp stranger(server->display(), stranger_home);
  ASSERT_TRUE(stranger.start());
  ASSERT_NO_FATAL_FAILURE(share(*host));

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
  host->shot(shots / "06-answered-line-from-an-unsaved-machine.png");
  stranger.shot(shots / "07-the-answer-on-the-other-side.png");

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
  host->shot(shots / "08-saved-after-a-restart.png");
}

}  // namespace
}  // namespace shell::testing
