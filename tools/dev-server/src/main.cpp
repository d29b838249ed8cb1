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
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  dev_server::ServerOptions server_options;
  server_options.port = 8787;  // the desktop application's default service address
  dev_server::SignalServiceOptions service_options;
  dev_server::AccountServiceOptions account_options;
  std::optional<std::string> data_file;
  bool memory = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--listen" && (v = value())) {
      server_options.address = v;
    } else if (arg == "--port" && (v = value())) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(v, &end, 10);
      if (*v == '\0' || *end != '\0' || port > 65535) return usage("--port needs a number from 0 to 65535");
      server_options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--tls-cert" && (v = value())) {
      server_options.cert_file = v;
    } else if (arg == "--tls-key" && (v = value())) {
      server_options.key_file = v;
    } else if (arg == "--token" && (v = value())) {
      service_options.allowed_tokens.insert(v);
    } else if (arg == "--data" && (v = value())) {
      if (*v == '\0') return usage("--data needs a file name");
      data_file = v;
    } else if (arg == "--memory") {
      memory = true;
    } else {
      return usage(("unknown or incomplete argument: " + arg).c_str());
    }
  }
  if (server_options.cert_file.empty() != server_options.key_file.empty()) {
    return usage("--tls-cert and --tls-key go together");
  }
  if (memory && data_file) return usage("--data and --memory exclude each other");
  if (!memory) {
    if (!data_file) {
      data_file = default_data_file();
      if (data_file->empty()) return usage("no home folder for the data file: give --data FILE or --memory");
      // The default folder is made owner-only: the file holds the users' key material.
      std::error_code ec;
      const auto folder = std::filesystem::path(*data_file).parent_path();
      std::filesystem::create_directories(folder, ec);
      if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
      if (ec) {
        std::cerr << "orvello-dev-server: data folder " << folder.string() << ": " << ec.message() << "\n";
        return 1;
      }
    }
    account_options.data_file = *data_file;
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  dev_server::SignalService service(service_options);
  dev_server::HttpServer server(server_options);
  service.install(server);
  dev_server::AccountService accounts(account_options, &service);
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
  const bool tls = !server_options.cert_file.empty();
  std::cerr << "orvello-dev-server: " << (memory ? std::string("accounts and chat in memory only")
                                                 : "accounts and chat kept in " + *data_file) << "\n";
  std::cout << "listening on " << (tls ? "https://" : "http://") << server_options.address << ":" << *port << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << "orvello-dev-server: stopping (" << strsignal(received) << ")\n";
  server.stop();
  return 0;
}
