// orvello-dev-server: the local development service on a loopback address (signaling, accounts and
// the chat inbox).
//
//   orvello-dev-server [--listen 127.0.0.1] [--port 0] [--tls-cert FILE --tls-key FILE] [--token T]...
//
// Prints "listening on <scheme>://<address>:<port>" once it accepts connections; stops on SIGTERM or
// SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "dev_server/account_service.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"

namespace {

int usage(const char* problem) {
  std::cerr << "orvello-dev-server: " << problem << "\n"
            << "usage: orvello-dev-server [--listen ADDRESS] [--port N] [--tls-cert FILE --tls-key FILE] [--token T]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dev_server::ServerOptions server_options;
  dev_server::SignalServiceOptions service_options;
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
    } else {
      return usage(("unknown or incomplete argument: " + arg).c_str());
    }
  }
  if (server_options.cert_file.empty() != server_options.key_file.empty()) {
    return usage("--tls-cert and --tls-key go together");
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
  dev_server::AccountService accounts(dev_server::AccountServiceOptions{}, &service);
  accounts.install(server);
  auto port = server.start();
  if (!port.ok()) {
    std::cerr << "orvello-dev-server: " << port.error().message << "\n";
    return 1;
  }
  const bool tls = !server_options.cert_file.empty();
  std::cout << "listening on " << (tls ? "https://" : "http://") << server_options.address << ":" << *port << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << "orvello-dev-server: stopping (" << strsignal(received) << ")\n";
  server.stop();
  return 0;
}
