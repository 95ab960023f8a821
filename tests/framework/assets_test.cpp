/*
 * Looks files up by path in tables of embedded assets, one made from fixtures and one belonging to
 * the framework, and checks that the bytes come back with the right content type. The type rules
 * are also tested alone, through mime_for_path.
 */
#include "runtime/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "framework/framework_files.hpp"

namespace orvex::test {
std::span<const runtime::EmbeddedAsset> fixture_assets();
}

namespace orvex::framework {
namespace {

TEST(AssetTable, EmbeddedFilesComeBackDecompressedWithTheirType) {
  runtime::AssetTable table(test::fixture_assets());
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  const std::string text(page->bytes.begin(), page->bytes.end());
  // Readable markup shows that the bytes were decompressed, not handed out as stored.
  EXPECT_NE(text.find("<head>"), std::string::npos);
  // The leading slash is optional; other names are absent.
  EXPECT_TRUE(table.get("index.html"));
  EXPECT_FALSE(table.get("/missing.html"));
  // An empty name is not taken to mean the index page.
  EXPECT_FALSE(table.get(""));
}

TEST(AssetTable, TheBridgeIsEmbeddedInTheFramework) {
  auto bridge = framework_assets().get("/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(bridge->bytes.empty());
}

TEST(MimeForPath, ByExtensionInAnyCase) {
  EXPECT_EQ(runtime::mime_for_path("a/b/clip.MP4"), "video/mp4");
  EXPECT_EQ(runtime::mime_for_path("styles.css"), "text/css; charset=utf-8");
  // The dot belongs to the folder, so "v2/file" must not be read as an extension.
  EXPECT_EQ(runtime::mime_for_path("dir.v2/file"), "application/octet-stream");
  EXPECT_EQ(runtime::mime_for_path("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace orvex::framework
