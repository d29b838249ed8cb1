/*
 * Checks the table of embedded web files against the build folder it was made from: the same
 * paths, the same bytes once unpacked, and the content type that mime_for() gives. The later tests
 * cover lookup by path, the choice of content type, and asset_bytes() returning an error when the
 * stored bytes or the recorded size do not fit.
 */
#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, TheTableHoldsEveryBuiltFileWhole) {
  std::set<std::string> on_disk;
  const fs::path root = ORVELLO_ASSETS_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The leading slash and generic_string()'s forward slashes give disk names the form of the
    // table's paths.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_assets()) {
    SCOPED_TRACE(std::string(asset.path));
    embedded.insert(std::string(asset.path));
    auto bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(bytes->size(), asset.raw_size);
    // substr(1) drops the slash: joined to an absolute path, root would be discarded.
    std::ifstream in(root / std::string(asset.path.substr(1)), std::ios::binary);
    EXPECT_EQ(*bytes, std::string((std::istreambuf_iterator<char>(in)), {}));
    // Stored data may outgrow the file by 16 bytes at most: 100 raw bytes may take 116.
    EXPECT_LE(asset.size, asset.raw_size + 16);
    EXPECT_EQ(asset.mime, mime_for(asset.path));
  }
  EXPECT_EQ(embedded, on_disk);
  ASSERT_NE(find_asset("/index.html"), nullptr);
  EXPECT_EQ(find_asset("/"), find_asset("/index.html"));
  EXPECT_EQ(find_asset("/favicon.ico"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_EQ(find_asset("/../index.html"), nullptr);
}

TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-eKRIfXT8.js", "text/javascript; charset=utf-8"},
      {"/assets/index-CnxvY4kR.css", "text/css; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.map", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
      {"/a.JS", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.name), c.mime) << c.name;
}

TEST(EmbeddedAssets, ADamagedStreamIsRefused) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  const EmbeddedAsset bad{"/x.js", "text/javascript", junk, sizeof junk, 10};
  EXPECT_FALSE(asset_bytes(bad).ok());
  const auto* real = find_asset("/index.html");
  ASSERT_NE(real, nullptr);
  EmbeddedAsset wrong_size = *real;
  // The stream is intact here; a recorded size one too high must be enough to fail.
  wrong_size.raw_size += 1;
  EXPECT_FALSE(asset_bytes(wrong_size).ok());
}

}  // namespace
}  // namespace shell
