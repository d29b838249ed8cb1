// orvello-dev-server: the local development service on a loopback address (signaling, accounts and
// the chat inbox).
//
//   orvello-dev-server [--listen 127.0.0.1] [--port 8787] [--tls-cert FILE --tls-key FILE] [--token T]...
//
// 8787 is the port the desktop application's default settings name; --port 0 picks a free one.
//                      [--data FILE | --memory]
//
// Accounts, rosters and undelivered chat are kept in the SQLite file --data names (default
// $XDG_STATE_HOME/orvello-dev-server/service.sqlite, or ~/.local/state/...); --memory keeps them in
// memory only, for tests. Prints "listening on <scheme>://<address>:<port>" once it accepts
// connections; stops on SIGTERM or SIGINT.
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "dev_server/account_service.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"

namespace {

int usage(const char* problem) {
  std::cerr << "orvello-dev-server: " << problem << "\n"
            << "usage: orvello-dev-server [--listen ADDRESS] [--port N] [--tls-cert FILE --tls-key FILE] [--token T]...\n"
            << "                          [--data FILE | --memory]\n";
  return 2;
}

// default_data_file(): $XDG_STATE_HOME (an absolute path), else ~/.local/state, then
// orvello-dev-server/service.sqlite; "" when no home folder is known.
std::string default_data_file() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local/state";
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    base = std::filesystem::path(pw->pw_dir) / ".local/state";
  } else {
    return {};
  }
  return (base / "orvello-dev-server" / "service.sqlite").string();
}

// What the command line asks for.
struct Arguments {
  dev_server::ServerOptions server;
  dev_server::SignalServiceOptions signal;
  dev_server::AccountServiceOptions accounts;
  std::optional<std::string> data_file;
  bool memory = false;
};

constexpr std::string_view kValueOptions[] = {"--listen", "--port", "--tls-cert", "--tls-key", "--token", "--data"};

// set_option(): one of kValueOptions with its value, or what is wrong with the value.
std::optional<std::string> set_option(std::string_view name, const char* v, Arguments& args) {
  if (name == "--listen") {
    args.server.address = v;
  } else if (name == "--port") {
    char* end = nullptr;
    const unsigned long port = std::strtoul(v, &end, 10);
    if (*v == '\0' || *end != '\0' || port > 65535) return "--port needs a number from 0 to 65535";
    args.server.port = static_cast<std::uint16_t>(port);
  } else if (name == "--tls-cert") {
    args.server.cert_file = v;
  } else if (name == "--tls-key") {
    args.server.key_file = v;
  } else if (name == "--token") {
    args.signal.allowed_tokens.insert(v);
  } else if (name == "--data") {
    if (*v == '\0') return "--data needs a file name";
    args.data_file = v;
  }
  return std::nullopt;
}

// read_arguments(): the command line into `args`, or what is wrong with it.
std::optional<std::string> read_arguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory") {
      args.memory = true;
      continue;
    }
    const bool takes_value = std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) != std::end(kValueOptions);
    if (!takes_value || i + 1 >= argc) return "unknown or incomplete argument: " + arg;
    if (auto problem = set_option(arg, argv[++i], args)) return problem;
  }
  if (args.server.cert_file.empty() != args.server.key_file.empty()) return "--tls-cert and --tls-key go together";
  if (args.memory && args.data_file) return "--data and --memory exclude each other";
  return std::nullopt;
}

// choose_data_file(): the data file the accounts are kept in (none with --memory), the default one in
// its folder made owner-only; 0, or the exit status after saying what went wrong.
int choose_data_file(Arguments& args) {
  if (args.memory) return 0;
  if (!args.data_file) {
    args.data_file = default_data_file();
    if (args.data_file->empty()) return usage("no home folder for the data file: give --data FILE or --memory");
    // The default folder is made owner-only: the file holds the users' key material.
    std::error_code ec;
    const auto folder = std::filesystem::path(*args.data_file).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) {
      std::cerr << "orvello-dev-server: data folder " << folder.string() << ": " << ec.message() << "\n";
      return 1;
    }
  }
  args.accounts.data_file = *args.data_file;
  return 0;
}

// serve(): runs the service until SIGTERM or SIGINT; the exit status.
int serve(const Arguments& args) {
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dev_server::SignalService service(args.signal);
  dev_server::HttpServer server(args.server);
  service.install(server);
  dev_server::AccountService accounts(args.accounts, &service);
  if (auto loaded = accounts.load(); !loaded.ok()) {
    std::cerr << "orvello-dev-server: " << loaded.error().message << "\n";
    return 1;
  }
  accounts.install(server);
  auto port = server.start();
  if (!port.ok()) {
    std::cerr << "orvello-dev-server: " << port.error().message << "\n";
    return 1;
  }
  const bool tls = !args.server.cert_file.empty();
  std::cerr << "orvello-dev-server: " << (args.memory ? std::string("accounts, chat and device bindings in memory only")
                                                      : "accounts, chat and device bindings kept in " + *args.data_file) << "\n";
  std::cout << "listening on " << (tls ? "https://" : "http://") << args.server.address << ":" << *port << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << "orvello-dev-server: stopping (" << strsignal(received) << ")\n";
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One allocator arena for all threads (another thread's own would reserve 64 MiB of address space
  // for the little it allocates), and every block of 128 KiB or more straight from the system and
  // back to it once freed: the buffers of large requests and messages leave no heap behind them.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Arguments args;
  args.server.port = 8787;  // the desktop application's default service address
  if (auto problem = read_arguments(argc, argv, args)) return usage(problem->c_str());
  if (const int failed = choose_data_file(args); failed != 0) return failed;
  return serve(args);
}
