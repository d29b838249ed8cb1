// DrivenApp: one application in its window with the WebKitWebDriver that started it, for the window
// tests that follow a user through several screens (and two applications, a host and a controller,
// on one X server): what the window shows, finding, clicking and typing into its elements by XPath,
// and screenshots of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "webdriver_client.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {

class DrivenApp {
 public:
  DrivenApp(const std::string& display, const testsupport::TempDir& home);
  ~DrivenApp();
  DrivenApp(const DrivenApp&) = delete;
  DrivenApp& operator=(const DrivenApp&) = delete;

  // start() opens the window and waits for its page.
  ::testing::AssertionResult start();
  // text() is what the window shows (the page's visible text).
  std::string text();
  // shows() waits up to `limit` until every one of `words` is on screen.
  ::testing::AssertionResult shows(const std::vector<std::string>& words,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // element() waits for the first element that matches the XPath; its WebDriver id, or "" after `limit`.
  std::string element(const std::string& xpath, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ::testing::AssertionResult click(const std::string& xpath);
  // type() empties the field and types `value` into it, key by key as a user would (backspaces over
  // what it holds, so the page hears every change), and waits until it holds that.
  ::testing::AssertionResult type(const std::string& xpath, const std::string& value);
  // shot() keeps what the window shows once the page has painted it.
  void shot(const std::filesystem::path& file);
  // outcome_in_view() waits until the last attempt's outcome lies within the visible part of its column.
  ::testing::AssertionResult outcome_in_view();
  WebDriverClient& client() { return *client_; }
  std::string log();

 private:
  const testsupport::TempDir& home_;
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<WebDriverClient> client_;
  std::string last_answer_;  // the driver's last answer to a search
};

// DevService: the development service on loopback with its store in memory, stopped when dropped.
class DevService {
 public:
  explicit DevService(const testsupport::TempDir& home);
  // url() is the address it listens on, or "" when it did not say so within 20 s.
  const std::string& url() const { return url_; }
  std::string log() const;

 private:
  const testsupport::TempDir& home_;
  ChildProcess process_;
  std::string url_;
};

// WindowStage: an X server and the development service, for tests that drive the windows of several
// applications; each test gives every application a home of its own.
class WindowStage : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<testsupport::XvfbServer> server;
  testsupport::TempDir service_home;
  std::unique_ptr<DevService> service;
  std::string url;
};

// XPaths of the controls the tests use.
std::string button(const std::string& name);
inline const std::string kCodeField = "//form[contains(@class,'connect-form')]//input";
inline const std::string kConnect = "//form[contains(@class,'connect-form')]//button[@type='submit']";
inline const std::string kOutcome = "//*[@aria-label='Last attempt']";
// Accept on the consent card once the card takes it (it takes no Accept while it is new).
inline const std::string kAccept = "//button[normalize-space()=\"Accept\" and not(@aria-disabled)]";

// write_app_settings() gives an application its identity and the service, before it starts, and its
// assistant the provider at `agent_base_url` when one is given.
void write_app_settings(const testsupport::TempDir& home, const std::string& id, const std::string& name,
                        const std::string& url, bool skipped, const std::string& agent_base_url = "");

}  // namespace shell::testing
