// The library commands through the command table: the trim export's own refusal, its
// arguments, an error text from the export passed through unchanged and a file made; the
// listing's record; a clip's bytes only from the clips folders of the engine's profiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/state.hpp"
#include "support/app_rig.hpp"
#include "support/command.hpp"

namespace orvex::app {
namespace {

using nlohmann::json;

// Adds the replay engine's state to the running app, because the clip commands take their allowed
// folders from its profiles.
struct ClipCommands : test::AppFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvex-clip-commands-" + std::to_string(::getpid()));
  // An in-memory hook and a manual clock go into the engine state, so the tests need no real
  // keyboard or passing time there.
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<replay::RirovadUrezovOtate> state;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    make_app();
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
    // The state is built from the app's own context, so the app must exist first. The fixture
    // keeps a pointer to the same object the commands use, which lets a test change a profile
    // under them.
    state = replay::new_instant_replay_state(replay::engine_context(*app), {hook, clock});
    app->manage(state);
  }
  void TearDown() override {
    hook->remove();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(ClipCommands, TrimExportChecksItsTimesAndAnswersThePathOrTheExportsError) {
  auto source = dir / "source.mp4";
  auto made = test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                 "-t", "3", "-c:v", "libx264", "-g", "10", source.string()});
  ASSERT_TRUE(made.has_value() && made->ok());

  // 1.05 is past 1.0 and still refused, so a gap of 0.05 s is too short. With the source missing,
  // this answer also shows that the times are checked first.
  for (auto [start, end] : {std::pair{1.0, 1.05}, {2.0, 1.0}})
    EXPECT_EQ(error_of(call("export_trimmed_clip", {{"sourcePath", (dir / "missing.mp4").string()},
                                                    {"startSec", start}, {"endSec", end}})),
              "Trim end time must be greater than start time");
  // The source exists here, so the absent key alone causes the error.
  EXPECT_EQ(error_of(call("export_trimmed_clip", {{"sourcePath", source.string()}, {"endSec", 2}})),
            "invalid args `startSec` for command `export_trimmed_clip`: command export_trimmed_clip missing required "
            "key startSec");
  // Valid times let the call reach the export, whose own error text comes back. Whole numbers are
  // accepted as seconds.
  EXPECT_TRUE(error_of(call("export_trimmed_clip", {{"sourcePath", (dir / "missing.mp4").string()}, {"startSec", 0},
                                                    {"endSec", 2}}))
                  .starts_with("Source clip not found: "));

  // With a null output directory the result goes to the source's folder.
  auto answer = value_of(call("export_trimmed_clip", {{"sourcePath", source.string()}, {"startSec", 0.5},
                                                      {"endSec", 2}, {"outputDirectory", nullptr},
                                                      {"projectName", "Take 1"}}));
  ASSERT_TRUE(answer.is_string()) << answer;
  auto out = std::filesystem::path(answer.get<std::string>());
  EXPECT_EQ(out.parent_path(), dir);
  // Only the start of the name is compared; the part after the project name is left open.
  EXPECT_TRUE(out.filename().string().starts_with("Edited_Take_1_"));
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(ClipCommands, ClipBytesComeOnlyFromTheProfilesClipsFoldersAndTheListingIsARecord) {
  auto clips = dir / "record-clips";
  std::filesystem::create_directories(clips);
  std::ofstream(clips / "a.mp4") << "abc";
  // Lies one level above the clips folder and does exist, so a refusal below is about its place.
  std::ofstream(dir / "outside.mp4") << "secret";
  // This is a copy: the commands see the new folder only once it is set back.
  auto profile = state->record_profile.get();
  profile.output_directory = clips.string();
  state->record_profile.set(profile);

  auto bytes = call("read_clip_file_bytes", {{"filePath", (clips / "a.mp4").string()}});
  ASSERT_TRUE(std::holds_alternative<framework::FileBytes>(bytes));
  EXPECT_EQ(framework::read_whole(std::get<framework::FileBytes>(bytes)), (framework::Bytes{'a', 'b', 'c'}));
  auto outside = (dir / "outside.mp4").string();
  // The answer is the same as for a missing file, so it does not reveal that this one exists.
  EXPECT_EQ(error_of(call("read_clip_file_bytes", {{"filePath", outside}})), "Clip file not found: " + outside);
  // The name ends in .mp4 like the clip deleted at the end; what differs is the folder, though the
  // text speaks of a non-video file.
  EXPECT_EQ(error_of(call("delete_saved_clip", {{"path", outside}})), "Refusing to delete non-video file");

  // Written with its keys in declaration order.
  auto listed = call("list_saved_clips", {{"directory", clips.string()}});
  // The listing comes as ready text, since a parsed nlohmann object sorts its keys and would lose
  // the order checked here.
  ASSERT_TRUE(std::holds_alternative<framework::JsonText>(listed));
  // The file's time differs on each run, so it is taken from the answer and put into the expected
  // text.
  auto ms = value_of(listed)["clips"][0]["modified_unix_ms"].get<std::uint64_t>();
  // Doubled braces are literal ones to fmt. The three bytes "abc" give both sizes as 3, and as
  // they hold no video, the duration is 0.0 while width, height and rate still carry values.
  EXPECT_EQ(std::get<framework::JsonText>(listed).text,
            fmt::format(R"({{"folder_path":"{}","total_bytes":3,"clips":[{{"file_name":"a.mp4","file_path":"{}",)"
                        R"("size_bytes":3,"modified_unix_ms":{},"duration_secs":0.0,"width":1920,"height":1080,)"
                        R"("fps":60,"poster_state":"none","poster_path":null}}]}})",
                        clips.string(), (clips / "a.mp4").string(), ms));
  // The same command that refused the outside file removes this one and answers null.
  EXPECT_EQ(value_of(call("delete_saved_clip", {{"path", (clips / "a.mp4").string()}})), nullptr);
  EXPECT_FALSE(std::filesystem::exists(clips / "a.mp4"));
}

}  // namespace
}  // namespace orvex::app
