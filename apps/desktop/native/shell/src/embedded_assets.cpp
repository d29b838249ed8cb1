/*
 * Looks up the files built into the program by URL path and unpacks their Brotli-compressed bytes
 * on request; an unknown path gives a null pointer, a damaged entry an error.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

namespace shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

base::Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t decoded = out.size();
  // `decoded` goes in as the room in `out` and comes back as the bytes written, so an entry that
  // unpacks cleanly to 990 bytes but declares 1000 is still refused.
  const auto result = BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.raw_size) {
    return base::internal_error("embedded file " + std::string(asset.path) + " does not decompress to its " +
                                std::to_string(asset.raw_size) + " bytes");
  }
  return out;
}

}  // namespace shell
