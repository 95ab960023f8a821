// The keyboard hook, sound, shell and file-manager stand-ins: what they record, what they
// start and what they give back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_manager.hpp"
#include "platform/sim/file_manager_sim.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/sim/shell_sim.hpp"
#include "platform/sim/sound_sim.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvex::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST(KeyboardHookStandIn, EveryRunningHookSeesEveryEventAndKeyStateFollowsTheKeys) {
  InMemoryKeyboardHook hook;
  EXPECT_FALSE(hook.send({KeyTransition::Press, 0x41}));  // no hook yet, but the key is down
  EXPECT_TRUE(hook.key_is_down(0x41));
  std::atomic<int> first{0}, second{0};
  // The checks inside the threads are EXPECTs, which do not leave the function. The test must
  // reach remove() and both joins, since destroying a joinable std::thread ends the process.
  std::thread a([&] { EXPECT_TRUE(hook.run([&](const HookEvent&) { ++first; })); });
  std::thread b([&] { EXPECT_TRUE(hook.run([&](const HookEvent& e) { second += e.vk; })); });
  while (hook.installed() < 2) std::this_thread::sleep_for(1ms);
  // The wait above is over only when both hooks are installed. An event sent sooner could miss one
  // of them and make the counts below wrong.
  EXPECT_TRUE(hook.send({KeyTransition::Release, 0x41}));
  EXPECT_TRUE(hook.send({KeyTransition::Other, 2}));
  EXPECT_EQ(first, 2);  // the callbacks ran before send returned
  // The release added its key code 0x41 (65) and the Other event added 2, so the sum shows that
  // both events arrived with their own codes.
  EXPECT_EQ(second, 0x41 + 2);
  EXPECT_FALSE(hook.key_is_down(0x41));
  hook.set_key_down(0xA0, true);
  EXPECT_TRUE(hook.key_is_down(0xA0));
  // Removal is what makes both run() calls return true; without it the joins would wait forever.
  hook.remove();
  a.join();
  b.join();
  EXPECT_EQ(hook.installed(), 0u);
}

TEST(KeyboardHookStandIn, AFailedInstallGivesTheCallAndTheSystemError) {
  InMemoryKeyboardHook hook;
  // The failure is armed before run(), which then returns at once. A successful install would
  // block this thread, as nothing here calls remove().
  hook.fail_next_install({"SetWindowsHookExW(WH_KEYBOARD_LL)", 1428});
  const auto run = hook.run([](const HookEvent&) {});
  ASSERT_FALSE(run);
  EXPECT_EQ(describe(run.error()), "SetWindowsHookExW(WH_KEYBOARD_LL) failed with system error 1428");
}

TEST(SoundStandIn, RecordsEverySoundAndWritesItWhenAFolderIsNamed) {
  const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 1, 2, 3};
  // With no folder named, the sound is only recorded and its `file` stays empty.
  unsetenv("ORVEX_SOUND_DIR");
  ASSERT_TRUE(play_sound(wav, SND_ASYNC | SND_MEMORY));
  EXPECT_EQ(played_sounds().back().bytes, 7u);
  EXPECT_EQ(played_sounds().back().flags, SND_ASYNC | SND_MEMORY);
  EXPECT_FALSE(played_sounds().back().file);

  const auto dir = std::filesystem::temp_directory_path() / ("orvex-sounds-" + std::to_string(::getpid()));
  setenv("ORVEX_SOUND_DIR", dir.c_str(), 1);
  ASSERT_TRUE(play_sound(wav, SND_ASYNC | SND_NODEFAULT | SND_MEMORY));
  // Cleared before the next ASSERT, which would leave the function on failure and let the setting
  // reach later tests.
  unsetenv("ORVEX_SOUND_DIR");
  const auto file = played_sounds().back().file;
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), dir);
  std::ifstream in(*file, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), wav);
  std::filesystem::remove_all(dir);
}

TEST(ShellStandIn, RecordsTheAddressAndCanRefuseOnce) {
  // As with ShellExecute, an answer above 32 means success and smaller values are error codes.
  EXPECT_GT(shell_open("https://example.com/x"), 32);
  EXPECT_EQ(shell_opened().back(), "https://example.com/x");
  fail_next_shell_open(SE_ERR_FNF);
  EXPECT_EQ(shell_open("https://example.com/y"), SE_ERR_FNF);
  // The refused address was not recorded, so the last entry is still the first one. The refusal is
  // used up by that one call.
  EXPECT_EQ(shell_opened().back(), "https://example.com/x");
  EXPECT_GT(shell_open("https://example.com/z"), 32);
}

// Stand-in openers in a folder of their own, which is the whole PATH: each writes the
// name it was run by and its arguments, one line, to opened.txt and exits with the status
// given in the case.
class DesktopOpener : public ::testing::Test {
 protected:
  // Only variables that were set are saved. TearDown first unsets and then restores, so a variable
  // that was absent before the test is absent again afterwards.
  void SetUp() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "ORVEX_SHELL_XDG_OPEN", "ORVEX_FILE_MANAGER"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("PATH", bin_.path.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "ORVEX_SHELL_XDG_OPEN"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The script names /bin/sh by its full path and uses the shell's own echo, so it runs even
  // though PATH holds nothing but this folder. The temporary stream closes at the end of its
  // statement, so the script is complete before it is made executable.
  void install(const std::string& name, int status) {
    const auto file = bin_.path / name;
    std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> \"" << log().string() << "\"\nexit " << status
                        << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return bin_.path / "opened.txt"; }
  // A log that does not exist reads as an empty string, which is how the cases express that no
  // opener ran.
  std::string opened() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  test::TempDir bin_{"orvex-opener"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DesktopOpener, OpensWithADisplayUnlessTurnedOffAndReportsAFailedOpener) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::pair<const char*, int>> openers;  // installed, with their exit status
    std::string started;                              // what opened.txt holds afterwards
    bool opened;                                       // shell_open's answer is above 32
    std::intptr_t refusal = 0;                         // else the code it answers
  };
  const std::string url = "https://example.com/a?b=1&c=2";
  // An opener that runs and fails is final: xdg-open exits with 3 and the installed gio is not
  // tried, giving SE_ERR_NOASSOC. gio is used only when xdg-open is missing, and SE_ERR_FNF is the
  // answer when neither exists.
  const Case cases[] = {
      {"an X display", {{"DISPLAY", ":5"}}, {{"xdg-open", 0}}, "xdg-open " + url + "\n", true},
      {"a Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}}, {{"xdg-open", 0}}, "xdg-open " + url + "\n", true},
      {"no display", {}, {{"xdg-open", 0}}, "", false, SE_ERR_NOASSOC},
      {"recording only without a display", {{"ORVEX_SHELL_XDG_OPEN", "0"}}, {{"xdg-open", 0}}, "", true},
      {"turned off", {{"DISPLAY", ":5"}, {"ORVEX_SHELL_XDG_OPEN", "0"}}, {{"xdg-open", 0}}, "", true},
      {"asked for without a display", {{"ORVEX_SHELL_XDG_OPEN", "1"}}, {{"xdg-open", 0}}, "xdg-open " + url + "\n", true},
      {"gio when xdg-open is missing", {{"DISPLAY", ":5"}}, {{"gio", 0}}, "gio open " + url + "\n", true},
      {"an opener that fails", {{"DISPLAY", ":5"}}, {{"xdg-open", 3}, {"gio", 0}}, "xdg-open " + url + "\n", false,
       SE_ERR_NOASSOC},
      {"no opener installed", {{"DISPLAY", ":5"}}, {}, "", false, SE_ERR_FNF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log, both scripts and the three variables are cleared for each case, so nothing
    // installed or set by an earlier row can decide a later one.
    std::filesystem::remove(log());
    for (const char* name : {"xdg-open", "gio"}) std::filesystem::remove(log().parent_path() / name);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ORVEX_SHELL_XDG_OPEN"}) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    for (const auto& [name, status] : c.openers) install(name, status);

    const auto answer = shell_open(url);
    EXPECT_EQ(shell_opened().back(), url) << "the address is recorded either way";
    // The log is read straight after the call with no waiting, so shell_open must not return
    // before the opener has finished.
    EXPECT_EQ(opened(), c.started);
    if (c.opened) EXPECT_GT(answer, 32);
    else EXPECT_EQ(answer, c.refusal);
  }
}

TEST_F(DesktopOpener, TheFileManagerShowsTheFolderWithTheOpenerAndFailsWithoutOne) {
  install("xdg-open", 0);
  ::setenv("DISPLAY", ":5", 1);
  // For a /select, argument the opener gets the file's parent folder, here "/clips/a b", since it
  // is asked to show a folder and not to open the clip.
  ASSERT_TRUE(start_file_manager({"/select,/clips/a b/Clip_30s_1.mp4"}));
  ASSERT_TRUE(start_file_manager({"/clips/fonts"}));
  // Never waited for: each opener writes when it runs, in either order.
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = opened();
    // The two lines are 20 and 22 bytes with their newlines. Requiring exactly 42 rules out a
    // half-written line or a third start.
    return lines.size() == 42 && lines.find("xdg-open /clips/a b\n") != std::string::npos &&
           lines.find("xdg-open /clips/fonts\n") != std::string::npos;
  })) << opened();
  EXPECT_EQ(file_manager_starts().back(), std::vector<std::string>{"/clips/fonts"});

  // Started and never waited for: only an opener that cannot start is the error.
  std::filesystem::remove(log().parent_path() / "xdg-open");
  const auto failed = start_file_manager({"/clips"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no desktop opener (xdg-open, gio): No such file or directory");

  ::unsetenv("DISPLAY");
  std::filesystem::remove(log());
  EXPECT_TRUE(start_file_manager({"/clips"})) << "without a display the start is only recorded";
  EXPECT_EQ(opened(), "");
  // The four are the two that opened, the one that failed for want of an opener, and this one
  // without a display, so failed starts are recorded too.
  EXPECT_EQ(file_manager_starts().size(), 4u);
}

}  // namespace
}  // namespace orvex::platform::sim
