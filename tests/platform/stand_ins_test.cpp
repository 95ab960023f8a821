// The keyboard hook, sound and shell stand-ins: what they record and what they give back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/sim/shell_sim.hpp"
#include "platform/sim/sound_sim.hpp"

namespace orvex::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST(KeyboardHookStandIn, EveryRunningHookSeesEveryEventAndKeyStateFollowsTheKeys) {
  InMemoryKeyboardHook hook;
  EXPECT_FALSE(hook.send({KeyTransition::Press, 0x41}));  // no hook yet, but the key is down
  EXPECT_TRUE(hook.key_is_down(0x41));
  std::atomic<int> first{0}, second{0};
  std::thread a([&] { EXPECT_TRUE(hook.run([&](const HookEvent&) { ++first; })); });
  std::thread b([&] { EXPECT_TRUE(hook.run([&](const HookEvent& e) { second += e.vk; })); });
  while (hook.installed() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(hook.send({KeyTransition::Release, 0x41}));
  EXPECT_TRUE(hook.send({KeyTransition::Other, 2}));
  EXPECT_EQ(first, 2);  // the callbacks ran before send returned
  EXPECT_EQ(second, 0x41 + 2);
  EXPECT_FALSE(hook.key_is_down(0x41));
  hook.set_key_down(0xA0, true);
  EXPECT_TRUE(hook.key_is_down(0xA0));
  hook.remove();
  a.join();
  b.join();
  EXPECT_EQ(hook.installed(), 0u);
}

TEST(KeyboardHookStandIn, AFailedInstallGivesTheCallAndTheSystemError) {
  InMemoryKeyboardHook hook;
  hook.fail_next_install({"SetWindowsHookExW(WH_KEYBOARD_LL)", 1428});
  const auto run = hook.run([](const HookEvent&) {});
  ASSERT_FALSE(run);
  EXPECT_EQ(describe(run.error()), "SetWindowsHookExW(WH_KEYBOARD_LL) failed with system error 1428");
}

TEST(SoundStandIn, RecordsEverySoundAndWritesItWhenAFolderIsNamed) {
  const std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 1, 2, 3};
  unsetenv("ORVEX_SOUND_DIR");
  ASSERT_TRUE(play_sound(wav, SND_ASYNC | SND_MEMORY));
  EXPECT_EQ(played_sounds().back().bytes, 7u);
  EXPECT_EQ(played_sounds().back().flags, SND_ASYNC | SND_MEMORY);
  EXPECT_FALSE(played_sounds().back().file);

  const auto dir = std::filesystem::temp_directory_path() / ("orvex-sounds-" + std::to_string(::getpid()));
  setenv("ORVEX_SOUND_DIR", dir.c_str(), 1);
  ASSERT_TRUE(play_sound(wav, SND_ASYNC | SND_NODEFAULT | SND_MEMORY));
  unsetenv("ORVEX_SOUND_DIR");
  const auto file = played_sounds().back().file;
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), dir);
  std::ifstream in(*file, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), wav);
  std::filesystem::remove_all(dir);
}

TEST(ShellStandIn, RecordsTheAddressAndCanRefuseOnce) {
  EXPECT_GT(shell_open("https://example.com/x"), 32);
  EXPECT_EQ(shell_opened().back(), "https://example.com/x");
  fail_next_shell_open(SE_ERR_FNF);
  EXPECT_EQ(shell_open("https://example.com/y"), SE_ERR_FNF);
  EXPECT_EQ(shell_opened().back(), "https://example.com/x");
  EXPECT_GT(shell_open("https://example.com/z"), 32);
}

}  // namespace
}  // namespace orvex::platform::sim
