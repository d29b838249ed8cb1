// ChildProcess: a program started by a test with its own environment additions and its standard
// output and error in files; waited for with a limit, and killed and reaped when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drovik::e2e {

class ChildProcess {
 public:
  // start() runs `program` with `args`, this process's environment with `env` set on top, standard
  // input from /dev/null and standard output and error into the two files. Throws when it cannot.
  static ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::filesystem::path& out,
                            const std::filesystem::path& err);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // wait() is the exit status once the process has ended, at most `limit` from now; a process killed
  // by a signal gives 128 + the signal. Nothing when it is still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace drovik::e2e
