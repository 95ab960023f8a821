// The floors check on planted trees: one include per case, judged as the build judges
// src/ (allowed, upward, sideways, behind the seam, unplaced), a circle among features,
// and the build's program failing on a planted upward include while src/ itself passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/temp_dir.hpp"
#include "tools/floors.hpp"

namespace orvex::tools::floors {
namespace {

namespace fs = std::filesystem;

// Plants `from` with one include of `included`, and the file it names under `src`.
void plant(const fs::path& src, const std::string& from, const std::string& included, const std::string& target) {
  // An ofstream does not create folders, so the parents of both files are made first. Folders that
  // already exist are left as they are, which lets a test plant into the same tree several times.
  fs::create_directories((src / from).parent_path());
  // Append mode makes a second call for the same `from` add a line instead of replacing the first.
  // The unnamed stream closes at the end of the statement, so the line is on disk before the tree
  // is checked.
  std::ofstream(src / from, std::ios::app) << "#include \"" << included << "\"\n";
  fs::create_directories((src / target).parent_path());
  // Opening for append creates an empty file when the target is absent and keeps the content of
  // one already there; plain output mode would wipe includes planted in it earlier.
  std::ofstream(src / target, std::ios::app);
}

struct Case {
  const char* label;
  const char* from;
  // The text between the quotes. It differs from `target` when the name is resolved beside the
  // includer: slice_stream.hpp in framework/gtk/scheme.cpp means framework/gtk/slice_stream.hpp.
  const char* include;
  const char* target;  // the file the include names, under src/
  Verdict expected;
};

const Case kCases[] = {
    {"a feature on the engine below it", "overlay/controller.cpp", "replay/engine/state.hpp",
     "replay/engine/state.hpp", Verdict::allowed},
    {"the stand-ins on the seam and on runtime", "platform/sim/library_sim.cpp", "runtime/assets.hpp",
     "runtime/assets.hpp", Verdict::allowed},
    {"a host on the framework's own files", "framework/gtk/file_answer.cpp", "framework/range_header.hpp",
     "framework/range_header.hpp", Verdict::allowed},
    {"a file beside the includer, by its name alone", "framework/gtk/scheme.cpp", "slice_stream.hpp",
     "framework/gtk/slice_stream.hpp", Verdict::allowed},
    {"runtime up to the framework", "runtime/log.cpp", "framework/app.hpp", "framework/app.hpp", Verdict::upward},
    {"replay up to a feature", "replay/chime.cpp", "overlay/controller.hpp", "overlay/controller.hpp",
     Verdict::upward},
    {"the stand-ins on the framework (siblings kept apart)", "platform/sim/library_sim.cpp",
     "framework/assets.hpp", "framework/assets.hpp", Verdict::sideways},
    {"the desktop host on the OS seam", "framework/gtk/web_window.cpp", "platform/shell.hpp",
     "platform/shell.hpp", Verdict::sideways},
    {"the desktop host on the http host", "framework/gtk/file_answer.cpp", "framework/http/file_range.hpp",
     "framework/http/file_range.hpp", Verdict::sideways},
    {"hosted on the application", "hosted/service.cpp", "app/hosts.hpp", "app/hosts.hpp", Verdict::sideways},
    {"features may stand on each other", "overlay/controller.cpp", "discord/presence.hpp",
     "discord/presence.hpp", Verdict::allowed},
    {"replay: the actions on the engine", "replay/actions/recording.hpp", "replay/engine/state.hpp",
     "replay/engine/state.hpp", Verdict::allowed},
    {"replay: the engine on the state beside it", "replay/engine/status.cpp", "replay/engine/state.hpp",
     "replay/engine/state.hpp", Verdict::allowed},
    {"replay: a stage on the error type every part names", "replay/encoder/gpu_result.hpp",
     "replay/replay_error.hpp", "replay/replay_error.hpp", Verdict::allowed},
    {"replay: the engine on a state among replay's own files", "replay/engine/status.cpp", "replay/state.hpp",
     "replay/state.hpp", Verdict::upward},
    {"replay: the engine up to the actions", "replay/engine/lifecycle.cpp", "replay/actions/recording.hpp",
     "replay/actions/recording.hpp", Verdict::upward},
    {"replay: a stage up to the engine", "replay/capture/capture_session.cpp", "replay/engine/pipeline.hpp",
     "replay/engine/pipeline.hpp", Verdict::upward},
    {"replay: the error type up to a stage", "replay/replay_error.cpp", "replay/capture/frame.hpp",
     "replay/capture/frame.hpp", Verdict::upward},
    {"product code into the stand-ins", "app/startup.cpp", "platform/sim/desktop.hpp", "platform/sim/desktop.hpp",
     Verdict::behind_seam},
    {"a folder that stands on no floor", "newmodule/thing.cpp", "runtime/log.hpp", "runtime/log.hpp",
     Verdict::unplaced},
    {"a sub-folder that replay does not place", "replay/newstage/part.cpp", "runtime/log.hpp", "runtime/log.hpp",
     Verdict::unplaced},
};

// The tree is made anew for each row, because an include left from an earlier row would add a
// second arrow and break the count of one.
TEST(Floors, EachPlantedIncludeIsJudgedAsTheBuildJudgesIt) {
  for (const auto& c : kCases) {
    test::TempDir dir("orvex-floors");
    plant(dir.path, c.from, c.include, c.target);
    const auto report = check_tree(dir.path);
    // The arrow must exist even for an allowed include. Without this check, an include that was
    // never resolved would give no findings and pass as allowed.
    ASSERT_EQ(report.arrows.size(), 1u) << c.label;
    EXPECT_EQ(report.arrows[0].to, c.target) << c.label;
    // An allowed include leaves no finding behind, so an empty list is read as that verdict.
    const Verdict got = report.findings.empty() ? Verdict::allowed : report.findings[0].verdict;
    EXPECT_EQ(name_of(got), name_of(c.expected)) << c.label;
    EXPECT_LE(report.findings.size(), 1u) << c.label;
  }
}

// Both names match nothing in the planted tree, so they must be dropped and not judged as
// unplaced. The target passed here is just another file in the tree, one that neither include
// names.
TEST(Floors, IncludesOfFilesOutsideSrcAreNoArrows) {
  test::TempDir dir("orvex-floors");
  plant(dir.path, "runtime/log.cpp", "fmt/format.h", "runtime/log.hpp");
  plant(dir.path, "runtime/log.cpp", "generated_version.hpp", "runtime/log.hpp");
  EXPECT_TRUE(check_tree(dir.path).arrows.empty());
}

// The three includes join different files, so no file includes itself round about; the circle
// closes only when files are grouped by their feature folder. Two arrows, overlay to discord and
// discord to signin, are still clean, and the third, signin to overlay, closes it.
TEST(Floors, FeaturesThatIncludeEachOtherRoundAreACircle) {
  test::TempDir dir("orvex-floors");
  plant(dir.path, "overlay/controller.cpp", "discord/presence.hpp", "discord/presence.hpp");
  plant(dir.path, "discord/presence.cpp", "signin/token.hpp", "signin/token.hpp");
  EXPECT_TRUE(check_tree(dir.path).findings.empty()) << "no circle yet";
  plant(dir.path, "signin/token.cpp", "overlay/controller.hpp", "overlay/controller.hpp");
  const auto report = check_tree(dir.path);
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].verdict, Verdict::circle);
  // The three arrows give one finding, whose path repeats its first feature at the end. It starts
  // at discord although overlay was planted first.
  EXPECT_EQ(report.findings[0].detail, "discord -> signin -> overlay -> discord");
}

// The program the build runs: it fails on a planted upward include, naming it, and passes
// the tree as it stands.
TEST(Floors, TheBuildCheckFailsOnAPlantedUpwardIncludeAndPassesSrc) {
  test::TempDir dir("orvex-floors");
  plant(dir.path, "runtime/log.cpp", "framework/app.hpp", "framework/app.hpp");
  // This second include points downward, from framework to runtime, so the upward one is the
  // tree's single offence.
  plant(dir.path, "framework/app.cpp", "runtime/log.hpp", "runtime/log.hpp");
  auto planted = test::run_command({ORVEX_FLOORS_TOOL, dir.path.string()});
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_EQ(planted->exit_code, 1);
  // The program reports paths as src/ plus the path below the folder it was given, whatever that
  // folder is called. The line is 1 because plant() wrote the include as the file's first line.
  EXPECT_NE(planted->err.find("src/runtime/log.cpp:1: \"framework/app.hpp\": upward: runtime stands below framework"),
            std::string::npos)
      << planted->err;

  // ORVEX_SOURCE_DIR has to be a string literal, since it is joined to "/src" by placing the two
  // side by side.
  auto tree = test::run_command({ORVEX_FLOORS_TOOL, ORVEX_SOURCE_DIR "/src"});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->exit_code, 0) << tree->err;
}

}  // namespace
}  // namespace orvex::tools::floors
