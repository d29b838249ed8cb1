/*
 * Picks the Content-Type for a file name from its ending, matched case-sensitively against a fixed
 * table, with a generic binary type for the rest.
 */
#include <string_view>

#include "shell/embedded_assets.hpp"

namespace shell {

std::string_view mime_for(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    // The length test must come first: for a name shorter than the extension the unsigned
    // subtraction would wrap and substr would throw.
    if (name.size() >= t.extension.size() && name.substr(name.size() - t.extension.size()) == t.extension) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace shell
