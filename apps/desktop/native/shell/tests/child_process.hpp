// ChildProcess: a program started for a window test, with its own environment and its standard
// output and error in files, stopped by its pid when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell::testing {

class ChildProcess {
 public:
  // start() runs `argv` with the current environment plus `env` (a value of "" removes a variable).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& out_file, const std::filesystem::path& err_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // wait_exit() waits up to `limit` for the program to end; its exit status (128+signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void stop();  // SIGTERM, then SIGKILL after 5 s

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::filesystem::path& path);

// first_match() waits up to `limit` for `pattern` to appear in the file a program writes (the address
// a service prints when it listens, say) and returns its first group; "" when it never did.
std::string first_match(const std::filesystem::path& path, const std::string& pattern, std::chrono::milliseconds limit);

// wait_until() polls `ready` every 20 ms until it is true or `limit` passed.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F&& ready);

}  // namespace shell::testing

#include <thread>

template <class F>
bool shell::testing::wait_until(std::chrono::milliseconds limit, F&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an outside process: nothing to wait on
  }
  return true;
}
