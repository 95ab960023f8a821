// The clip commands through the command table: the trim export's own refusal, its
// arguments, an error text from the export passed through unchanged, and a file made.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "support/app_rig.hpp"
#include "support/command.hpp"

namespace orvex::app {
namespace {

using nlohmann::json;

// The whole path from call to answer is used: the fixture starts an app whose handler is the real
// command dispatcher, and each check reads the answer that comes back.
struct ClipCommands : test::AppFixture {
  // The process id keeps test processes that run at once out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex-clip-commands-" + std::to_string(::getpid()));
  void SetUp() override {
    std::filesystem::create_directories(dir);
    make_app();
    // The handler is set before the start, so a running app has somewhere to send its calls.
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(ClipCommands, TrimExportChecksItsTimesAndAnswersThePathOrTheExportsError) {
  auto source = dir / "source.mp4";
  // Three seconds at 10 frames a second with a keyframe at least every 10 frames, so the trim
  // below can end at 2 s, inside the clip.
  auto made = test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                 "-t", "3", "-c:v", "libx264", "-g", "10", source.string()});
  ASSERT_TRUE(made.has_value() && made->ok());

  // The source is missing in both rounds, yet the time error answers: times are checked before the
  // file is looked for. An end 0.05 s after the start is refused too, although it is greater.
  for (auto [start, end] : {std::pair{1.0, 1.05}, {2.0, 1.0}})
    EXPECT_EQ(error_of(call("export_trimmed_clip", {{"sourcePath", (dir / "missing.mp4").string()},
                                                    {"startSec", start}, {"endSec", end}})),
              "Trim end time must be greater than start time");
  EXPECT_EQ(error_of(call("export_trimmed_clip", {{"sourcePath", source.string()}, {"endSec", 2}})),
            "invalid args `startSec` for command `export_trimmed_clip`: command export_trimmed_clip missing required "
            "key startSec");
  EXPECT_TRUE(error_of(call("export_trimmed_clip", {{"sourcePath", (dir / "missing.mp4").string()}, {"startSec", 0},
                                                    {"endSec", 2}}))
                  .starts_with("Source clip not found: "));

  // A null directory counts as none given, so the clip lands beside its source.
  auto answer = value_of(call("export_trimmed_clip", {{"sourcePath", source.string()}, {"startSec", 0.5},
                                                      {"endSec", 2}, {"outputDirectory", nullptr},
                                                      {"projectName", "Take 1"}}));
  ASSERT_TRUE(answer.is_string()) << answer;
  auto out = std::filesystem::path(answer.get<std::string>());
  EXPECT_EQ(out.parent_path(), dir);
  // The space in "Take 1" becomes an underscore.
  EXPECT_TRUE(out.filename().string().starts_with("Edited_Take_1_"));
  EXPECT_TRUE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace orvex::app
