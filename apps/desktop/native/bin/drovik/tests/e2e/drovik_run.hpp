// Fixtures for runs of the console peer as its users start it: the local development service on a
// free loopback port, private X servers, drovik processes with the run's token, and readers of what a
// run leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "dev_server_fixture.hpp"
#include "jsonio/value.hpp"
#include "temp_dir.hpp"
#include "xvfb_server.hpp"

namespace drovik::e2e {

inline constexpr const char* kToken = "qa-peer-bearer1";

// The development service, accepting only the run's token.
inline dev_server::SignalServiceOptions token_only() {
  auto options = dev_server::testing::RunningService::quiet();
  options.allowed_tokens = {kToken};
  return options;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  return jsonio::parse_value(read_text(path)).value_or(nlohmann::json());
}

// One drovik process of a run; its output files are named after the device.
struct Peer {
  std::string device_id;
  std::filesystem::path out, err;
  std::unique_ptr<ChildProcess> process;

  std::string log() const { return read_text(err); }
  // finish(): the exit status, waiting at most `limit` (the run's 150 s deadline plus shutdown).
  int finish(std::chrono::seconds limit = std::chrono::seconds(200)) {
    auto status = process->wait(limit);
    if (!status) {
      ADD_FAILURE() << device_id << " still running after " << limit.count() << " s";
      process->kill();
      status = process->wait(std::chrono::seconds(10));
    }
    return status.value_or(-1);
  }
};

inline Peer start_drovik(const testsupport::TempDir& dir, const std::string& display, const std::string& device_id,
                         std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Peer p;
  p.device_id = device_id;
  p.out = dir / (device_id + ".out");
  p.err = dir / (device_id + ".err");
  env.emplace("DISPLAY", display);
  env.emplace("DROVIK_SIGNALING_TOKEN", kToken);
  env.emplace("DROVIK_LOOPBACK_ONLY", "1");
  p.process = std::make_unique<ChildProcess>(ChildProcess::start(DROVIK_PROGRAM, args, env, p.out, p.err));
  return p;
}

// The kinds of the records in a metrics report; every line must be one JSON object.
inline std::map<std::string, int> record_kinds(const std::filesystem::path& report) {
  std::map<std::string, int> kinds;
  std::ifstream in(report);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const auto record = jsonio::parse_value(line).value_or(nlohmann::json());
    if (!record.is_object() || !record.contains("kind")) {
      ADD_FAILURE() << report << " line " << line_no << " is no record: " << line.substr(0, 120);
      continue;
    }
    ++kinds[record["kind"].get<std::string>()];
  }
  return kinds;
}

}  // namespace drovik::e2e
