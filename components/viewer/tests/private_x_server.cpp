/*
 * Starts programs as child processes, ends them by pid, and brings a jwm window manager up on a
 * given X display. WindowManager::start() writes a configuration into a fresh temporary folder,
 * hands it to spawn(), then polls the root window over its own X connection until manager_ready()
 * sees the manager announce itself. Stopping rests on the pid in ChildProcess, which becomes -1
 * once the child is reaped, so a second stop does nothing. An early return from start() drops the
 * WindowManager, whose destructor stops the child and removes the folder.
 */
#include "private_x_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace media::x11_test {

using namespace std::chrono_literals;

void ChildProcess::stop() {
  // kill() with 0 signals the caller's whole process group and with -1 every process it may
  // signal, so an owner without a child must leave here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // With WNOHANG, 0 means still running; the child's pid (now reaped) or -1 for an error ends the
  // loop.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  // The system may give a reaped pid to another process, so it must not be signalled again.
  pid_ = -1;  // reaped
  return false;
}

base::Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // posix_spawnp wants pointers to mutable characters, hence the copies; both vectors are complete
  // before pointers into them are taken.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& v : vars) env_ptrs.push_back(v.data());  // ahead of the inherited ones, so they win
  for (char** e = environ; *e != nullptr; ++e) env_ptrs.push_back(*e);
  env_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number, so rc is used here and not errno.
  if (rc != 0) return base::io_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return ChildProcess(pid);
}

namespace {

// The window the root's _NET_SUPPORTING_WM_CHECK names, when that window names itself as well.
bool manager_ready(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto read = [&](Window w) -> Window {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && count == 1) {
      found = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  // A check window that is already gone raises BadWindow, which must not end the test.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window child = read(DefaultRootWindow(d));
  const bool ready = child != 0 && read(child) == child;
  // The error handler is shared by the whole process. Syncing first lets any outstanding error
  // arrive while the ignoring handler is still installed.
  XSync(d, False);
  XSetErrorHandler(previous);
  return ready;
}

}  // namespace

WindowManager::~WindowManager() {
  // The manager must have ended before its folder, which is also its HOME, is removed.
  process.stop();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
}

bool WindowManager::installed() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The <= gives an empty PATH one pass. For "/a:/b" (size 5) the passes start at 0 and 3, and the
  // next start, 6, ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((dirs.substr(start, end - start) + "/jwm").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

base::Result<std::unique_ptr<WindowManager>> WindowManager::start(const std::string& display) {
  if (!installed()) return base::not_found("jwm is not installed");
  auto wm = std::make_unique<WindowManager>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "presenter-wm-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::io_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place; storing the name now lets the destructor remove the
  // folder on each later error return.
  wm->folder = tmpl;
  const std::string config = wm->folder + "/jwmrc";
  // The unnamed stream is closed at the end of this statement, so the file is complete before jwm
  // reads it.
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<JWM>\n  <FocusModel>click</FocusModel>\n</JWM>\n";
  auto child = spawn({"jwm", "-display", display, "-f", config}, {"HOME=" + wm->folder});
  if (!child.ok()) return child.error();
  wm->process = std::move(*child);

  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::io_error("cannot open " + display);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool ready = false;
  while (!(ready = manager_ready(d)) && wm->process.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  XCloseDisplay(d);
  if (!ready) return base::timeout_error("jwm did not announce itself within 5 s");
  return wm;
}

}  // namespace media::x11_test
