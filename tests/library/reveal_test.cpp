// Revealing clips and folders through the file-manager stand-in: the argument vectors it
// is started with, what is created (only the default clips and fonts folders), refused
// network and URL texts, and a developer's opener program actually started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "library/folders.hpp"
#include "library/reveal.hpp"
#include "platform/sim/file_manager_sim.hpp"
#include "replay/clip/media_fixture.hpp"
#include "support/eventually.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks which argument vector a reveal hands to the file manager and which folders it creates on
// the way. SetUp clears ORVEX_FILE_MANAGER so that starts go to the simulated manager, which
// records them; the last test sets the variable to run a real script instead. The record grows
// with each start, so started_by compares its length before and after the call and returns the
// newest entry.
struct Reveal : ::testing::Test {
  fs::path root = test::fresh_dir("reveal");
  fs::path clips = root / "profile" / "Videos" / "RirovadUrezovo";
  void SetUp() override {
    ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::unsetenv("ORVEX_FILE_MANAGER");
  }
  // The argument vector of the latest start, after `call` ran.
  template <class F>
  Args started_by(F call) {
    auto before = platform::sim::file_manager_starts().size();
    auto result = call();
    EXPECT_TRUE(result.has_value()) << result.error();
    auto starts = platform::sim::file_manager_starts();
    EXPECT_EQ(starts.size(), before + 1);
    // A failed EXPECT does not stop the function, so back() is guarded against an empty record.
    return starts.empty() ? Args{} : starts.back();
  }
};

TEST_F(Reveal, ClipsAreSelectedFoldersOpenedAndOnlyTheDefaultFolderCreated) {
  EXPECT_EQ(started_by([] { return reveal_in_explorer(std::nullopt); }), Args{clips.string()});
  EXPECT_TRUE(fs::is_directory(clips));
  // Blank text means the same as no path: the default clips folder.
  EXPECT_EQ(started_by([] { return reveal_in_explorer("   "); }), Args{clips.string()});

  std::ofstream(clips / "a b.mp4") << "x";
  auto clip = (clips / "a b.mp4").string();
  // The select switch and the path form one argument, even with a blank inside the file name;
  // blanks around the text are dropped.
  EXPECT_EQ(started_by([&] { return reveal_in_explorer(" " + clip + " "); }), Args{"/select," + clip});
  EXPECT_EQ(started_by([&] { return reveal_in_explorer(root.string()); }), Args{root.string()});

  auto missing = root / "gone" / "deeper" / "clip.mp4";
  // For a missing path the nearest existing ancestor is opened: clip.mp4, deeper and gone do not
  // exist, so root is shown, and none of them is created.
  EXPECT_EQ(started_by([&] { return reveal_in_explorer(missing.string()); }), Args{root.string()});
  EXPECT_FALSE(fs::exists(root / "gone"));

  EXPECT_EQ(started_by([] { return open_custom_fonts_folder(); }), Args{(root / "local" / "Tarnwick" / "fonts").string()});
  EXPECT_TRUE(fs::is_directory(root / "local" / "Tarnwick" / "fonts"));
}

TEST_F(Reveal, NetworkAndUrlTextsAreRefused) {
  for (std::string text : {"\\\\server\\share\\clip.mp4", "//server/share", "https://example.test/x.mp4",
                           "file:///etc/passwd", "shell:startup"}) {
    auto before = platform::sim::file_manager_starts().size();
    EXPECT_EQ(reveal_in_explorer(text).error(), "Refusing to reveal a network or URL path") << text;
    // The refusal comes before any start, so the record keeps its length.
    EXPECT_EQ(platform::sim::file_manager_starts().size(), before);
  }
}

TEST_F(Reveal, TheDevelopersOpenerProgramIsStartedWithTheFolderToShow) {
  auto script = root / "opener.sh";
  auto out = root / "opened.txt";
  // The script writes to a .tmp file and then renames it, so the output appears under its final
  // name only when whole; the wait below tests nothing but existence.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << out.string() << ".tmp\" && mv \""
                        << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ORVEX_FILE_MANAGER", script.c_str(), 1);
  fs::create_directories(clips);
  std::ofstream(clips / "c.mp4") << "x";
  // Given a clip, the opener program receives the folder holding it, not a select argument.
  ASSERT_TRUE(reveal_in_explorer((clips / "c.mp4").string()).has_value());
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(out); }, std::chrono::seconds(30), std::chrono::milliseconds(50)));
  std::ifstream in(out);
  // printf '%s' adds no line break, so the text compares exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), clips.string());

  ::setenv("ORVEX_FILE_MANAGER", (root / "no-such-program").c_str(), 1);
  // An opener that cannot be started is reported as an error.
  EXPECT_FALSE(reveal_in_explorer(root.string()).has_value());
  ::unsetenv("ORVEX_FILE_MANAGER");
}

}  // namespace
}  // namespace orvex::library
