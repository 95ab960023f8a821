// The pages embedded in the application: the thirteen files, each joined from its parts
// in the manifest's order with a comment naming every part.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app_context.hpp"

namespace orvex::app {
namespace {

// A path that is not in the table gives an empty string, so the tests below then fail on the
// content they look for.
std::string text_of(const runtime::AssetTable& assets, std::string_view path) {
  auto asset = assets.get(path);
  return asset ? std::string(asset->bytes.begin(), asset->bytes.end()) : std::string();
}

TEST(EmbeddedPages, AreTheThirteenFilesOfTheWindows) {
  auto context = build_app_context();
  ASSERT_TRUE(context.has_value());
  const auto paths = context->assets.paths();
  // Comparing sets ignores the order of paths(), yet an extra file fails the test just as a
  // missing one does.
  const std::set<std::string_view> found(paths.begin(), paths.end());
  const std::set<std::string_view> wanted{
      "/index.html",     "/main.js",        "/styles.css",     "/overlay.html",   "/overlay.js",
      "/overlay.css",    "/updater.html",   "/updater.js",     "/updater.css",    "/installer.html",
      "/installer.js",   "/installer.css",  "/orvex-icon.svg"};
  EXPECT_EQ(found, wanted);
}

TEST(EmbeddedPages, NameEveryPartInOrderWithTheBootLast) {
  auto context = build_app_context();
  ASSERT_TRUE(context.has_value());
  const auto script = text_of(context->assets, "/main.js");
  ASSERT_TRUE(script.starts_with("/* part: shared/js/format.js */\n"));
  const auto bridge = script.find("/* part: main/js/bridge.js */");
  const auto prefs = script.find("/* part: main/js/prefs.js */");
  const auto boot = script.find("/* part: main/js/boot.js */");
  // find() gives npos, the largest value, for an absent part, so a missing bridge or prefs comment
  // breaks one of these comparisons.
  EXPECT_LT(bridge, prefs);
  EXPECT_LT(prefs, boot);
  // Starting one past the boot comment keeps the search from finding that comment again. Were it
  // missing, npos + 1 would wrap to 0 and the search would hit the first part at position 0, so
  // this check fails in that case too.
  EXPECT_EQ(script.find("/* part: ", boot + 1), std::string::npos) << "the boot is the last part";
  const auto page = text_of(context->assets, "/index.html");
  EXPECT_TRUE(page.starts_with("<!-- part: shared/html/doc-start.html -->\n<!DOCTYPE html>"));
  EXPECT_NE(page.find("<!-- part: main/html/tail.html -->"), std::string::npos);
}

}  // namespace
}  // namespace orvex::app
