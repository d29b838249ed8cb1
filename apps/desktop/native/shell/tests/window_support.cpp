/*
 * Helpers for running the application in a real X window: they pick a port, prepare a private home
 * folder with settings, run command-line tools and find the window in their output. app_env() and
 * write_settings() have to agree on the folder layout, because the application finds its settings
 * through the environment.
 */
#include "window_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

namespace shell::testing {

// Binding to port 0 lets the kernel choose an unused port, which getsockname() then reads back.
// The socket is closed before returning, so nothing reserves the number for the caller.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string run_tool(const std::string& command) {
  std::string out;
  // The deleter pclose() waits for the command to end and is not run for a null pipe. A line
  // longer than the buffer arrives in pieces and is joined again.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

std::map<std::string, std::string> app_env(const std::string& display, const testsupport::TempDir& home) {
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

void write_settings(const testsupport::TempDir& home, const std::string& text) {
  // "data" is the XDG_DATA_HOME of app_env(); changing one without the other would hide these
  // settings from the application.
  std::filesystem::create_directories(home / "data/space.kestrum.orvello");
  std::ofstream(home / "data/space.kestrum.orvello/settings.json") << text;
}

std::optional<std::pair<std::string, std::string>> app_window(const std::string& display) {
  const std::string tree = run_tool("xwininfo -display " + display + " -root -tree 2>/dev/null");
  std::smatch m;
  static const std::regex line(R"re((0x[0-9a-f]+) "Orvello": \("orvello" [^)]*\)\s+(\d+x\d+)\+)re");
  // A line such as 0x1e00003 "Orvello": ("orvello" "Orvello") 1280x800+0+0 gives the pair
  // 0x1e00003 and 1280x800. If the tool fails, its output holds no match and the result is empty.
  if (!std::regex_search(tree, m, line)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

std::string decode_base64(const std::string& text) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // `bits` is the number of collected bits beyond one whole byte, so a byte is ready once it
  // reaches 0. For "TWE=", T and W give 1238 with bits 4, and 1238 >> 4 is 77, "M"; E gives 79236
  // with bits 2, whose low byte after the shift is 97, "a".
  int val = 0, bits = -8;
  for (const char c : text) {
    const auto pos = chars.find(c);
    // Padding and line breaks are not in the alphabet and are skipped; leftover bits that fill no
    // byte are dropped.
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace shell::testing
