// The front end's files, embedded in the program when it is built: each stored whole as one brotli
// stream (RFC 7932) and decompressed when the page asks for it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

struct EmbeddedAsset {
  std::string_view path;  // the request path: "/index.html", "/assets/index-<hash>.js"
  std::string_view mime;  // from the file's extension
  const unsigned char* data;
  std::size_t size;      // stored (compressed) bytes
  std::size_t raw_size;  // bytes once decompressed
};

// embedded_assets() is the table the build produced (defined in the generated source).
std::span<const EmbeddedAsset> embedded_assets();

// find_asset() is the entry for a request path ("/" means "/index.html"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// asset_bytes() decompresses one entry; a stream that does not give exactly raw_size bytes is an error.
base::Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// mime_for() is the content type of a file name: .html text/html, .js and .mjs text/javascript,
// .css text/css, .json application/json, .svg image/svg+xml, .png image/png, .ico image/x-icon,
// .woff2 font/woff2, .txt text/plain (the text types with "; charset=utf-8"); others
// application/octet-stream.
std::string_view mime_for(std::string_view file_name);

}  // namespace shell
