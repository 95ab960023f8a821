// The recorder page's capture-source commands of the real binary on the default virtual
// desktop, called with curl; ffprobe reads the preview still.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(CaptureSources, TheDefaultDesktopListsItsMonitorAndTheGameButNotTheAppsOwnWindows) {
  AppProcess app({.args = {"--skip-update"}});
  const auto listed = app.invoke("list_capture_sources");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The whole body is compared as text, so key order and number format count as well as the
  // values. A window of the app itself would show up as a second entry under windows.
  EXPECT_EQ(listed.body,
            R"({"monitors":[{"index":0,"name":"Virtual Monitor 1","gpu":"NVIDIA GeForce RTX 4070","width":1920,)"
            R"("height":1080,"refresh_hz":60,"is_primary":true}],)"
            R"("windows":[{"title":"Counter-Strike 2","process_name":"cs2.exe","width":1920,"height":1080}]})");
}

TEST(CaptureSources, ThePreviewIsABmpThatFfprobeReadsAt854By480) {
  AppProcess app({.args = {"--skip-update"}});
  // The last target names a title that no listed window has, and it must still be answered with a
  // still of the same size.
  for (const json& target : {json{{"type", "PrimaryMonitor"}}, json{{"type", "ActiveGame"}},
                             json{{"type", "WindowByTitle"}, {"value", "nothing like it"}}}) {
    const auto still = app.invoke("get_preview_frame", {{"target", target}});
    ASSERT_EQ(still.status, 200) << still.body;
    // A 54-byte header, then 480 rows of 854 pixels at four bytes each: 854 * 4 = 3416, so
    // 1,639,734 bytes in all.
    ASSERT_EQ(still.body.size(), 54u + 3416 * 480) << target;
    const fs::path file = app.sandbox() / "preview.bmp";
    // The unnamed stream closes at the end of this statement, so ffprobe reads a complete file.
    std::ofstream(file, std::ios::binary) << still.body;
    auto probe = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                              "json", file.string()});
    ASSERT_TRUE(probe && probe->ok()) << (probe ? probe->err : probe.error());
    const auto stream = json::parse(probe->out)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "bmp");
    EXPECT_EQ(stream["width"], 854);
    EXPECT_EQ(stream["height"], 480);
  }
  // An unknown target type fails as a bad argument, so the answer is 400 and names the argument
  // and the command.
  const auto refused = app.invoke("get_preview_frame", {{"target", {{"type", "Elsewhere"}}}});
  EXPECT_EQ(refused.status, 400) << app.out() << app.err();
  EXPECT_TRUE(refused.body.starts_with("invalid args `target` for command `get_preview_frame`")) << refused.body;
}

}  // namespace
}  // namespace orvex::test
