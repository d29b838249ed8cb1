/*
 * Runs an X server as a child process and learns its display number through a pipe. start() builds
 * the command line, passes the pipe's write end to the child by number, and reads the other end
 * until a whole line has come. Only then does it create the object, which the caller owns and must
 * delete. The pid kept in it is what the destructor stops and reaps.
 */
#include "xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace testsupport {

base::Result<XvfbServer*> XvfbServer::start(int width, int height, const std::vector<std::string>& extra,
                                            const std::vector<std::string>& launcher, Reset reset) {
  int fds[2];
  if (pipe(fds) != 0) return base::io_error("xvfb: pipe failed");
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = launcher;
  for (const char* a : {"Xvfb", "-displayfd"}) args.emplace_back(a);
  args.push_back(fd_text);
  for (const char* a : {"-screen", "0"}) args.emplace_back(a);
  args.push_back(screen);
  for (const char* a : {"-nolisten", "tcp"}) args.emplace_back(a);
  if (reset == Reset::Never) args.emplace_back("-noreset");
  args.insert(args.end(), extra.begin(), extra.end());
  // argv points into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the write end. With this one closed, a child that dies ends the
  // pipe, and the read below returns 0 instead of waiting out the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::io_error("xvfb: cannot start " + args[0] + ": " + std::strerror(rc));
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return base::timeout_error("xvfb: no display number within 60 s");
  }
  return new XvfbServer(pid, ":" + number);
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  int status = 0;
  // 100 checks 20 ms apart give the server about 2 s to end on SIGTERM before it is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace testsupport
