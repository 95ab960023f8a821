// The hotkey listener on a fake clock, fed through the in-memory keyboard hook.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/hotkey/chord.hpp"
#include "replay/hotkey/listener.hpp"
#include "replay/log_capture.hpp"
#include "runtime/thread.hpp"

namespace orvex::replay::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::HookEvent;
using platform::KeyTransition;
using settings::HotkeyChord;

// Windows virtual-key codes for letters and main-block digits equal their ASCII values, so 0x4D is
// 'M' and 0x31 is '1'.
constexpr std::uint16_t VK_F9 = 0x78, VK_F10 = 0x79, VK_M = 0x4D, VK_Q = 0x51, VK_K = 0x4B, VK_BACKQUOTE = 0xC0;
// The keypad's 1 is a key of its own, 0x61 against 0x31 on the main block, which lets a test tell
// the two apart.
constexpr std::uint16_t VK_1 = 0x31, VK_NUMPAD1 = 0x61, VK_ESCAPE = 0x1B, VK_UP = 0x26;

// The listener runs on a real thread, but its time comes from the manual clock, so the gate
// between matches moves only when a test advances it. Events go in through the hook and actions
// come back through the channel.
struct HotkeyListener : ::testing::Test {
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Shared with the running listener, so a test can swap the settings without restarting it.
  SharedHotkeySettings settings =
      std::make_shared<runtime::SharedGuarded<settings::HotkeySettings>>(settings::default_hotkey_settings());
  std::optional<runtime::Receiver<HotkeyAction>> actions;
  runtime::Thread listener;

  void SetUp() override {
    auto [tx, rx] = runtime::unbounded_channel<HotkeyAction>();
    actions.emplace(std::move(rx));
    // The sender moves into the lambda and on into the listener, which is why the lambda is
    // mutable. It also captures `this`, so the fixture's members must outlive the thread; TearDown
    // joins it for that reason.
    listener = *runtime::Thread::start({.name = "hotkey-listener"}, [this, tx = std::move(tx)]() mutable {
      run_hotkey_listener(settings, std::move(tx), {hook, clock});
    });
    // An event sent before the hook is installed would have no listener to reach. A failure here
    // makes gtest skip the test body but still run TearDown.
    ASSERT_TRUE(wait_installed());
  }
  void TearDown() override {
    // Removing the hook has to come before the join, because nothing else here tells the listener
    // to end.
    hook->remove();
    listener.join();
  }
  bool wait_installed() {
    // Polls in real time, up to 5000 sleeps of at least 1 ms each, because the thread starts on
    // its own schedule and the manual clock plays no part in it.
    for (int i = 0; i < 5000 && hook->installed() == 0; ++i) std::this_thread::sleep_for(1ms);
    return hook->installed() == 1;
  }

  // A failed ASSERT in a helper returns from the helper alone; the calling test carries on with
  // the failure recorded.
  void press(std::uint16_t vk) { ASSERT_TRUE(hook->send({KeyTransition::Press, vk})); }
  void release(std::uint16_t vk) { ASSERT_TRUE(hook->send({KeyTransition::Release, vk})); }
  // Presses the chord's keys and releases them again.
  void chord(const std::vector<std::uint16_t>& modifiers, std::uint16_t key) {
    // Modifiers go down first, since the match is made on the key's press against the modifiers
    // held at that moment.
    for (auto m : modifiers) press(m);
    press(key);
    release(key);
    for (auto m : modifiers) release(m);
  }
  // Every action sent so far (the listener has handled each event before send returns).
  std::vector<HotkeyAction> sent() {
    // Draining empties the queue, so each call returns just what was sent since the previous one.
    std::vector<HotkeyAction> out;
    while (auto a = actions->try_recv()) out.push_back(*a);
    return out;
  }
  void set_settings(std::function<void(settings::HotkeySettings&)> change) {
    // Edits a copy and stores it whole. Reading and storing are two steps, so this relies on the
    // test being the sole writer.
    auto s = settings->get();
    change(s);
    settings->set(s);
  }
};

using Sent = std::vector<HotkeyAction>;

TEST_F(HotkeyListener, TheDefaultChordsSendTheirActions) {
  struct Case {
    std::vector<std::uint16_t> modifiers;
    std::uint16_t key;
    HotkeyAction action;
  };
  for (const auto& c : {Case{{VK_LMENU}, VK_F10, SaveReplay{30}}, Case{{VK_LSHIFT}, VK_M, SaveReplay{120}},
                        Case{{VK_LMENU}, VK_F9, ToggleRecording{}}, Case{{VK_LSHIFT}, VK_BACKQUOTE, ToggleOverlay{}}}) {
    // One second carries each case past the 380 ms quiet time that the previous match started.
    clock->advance(1s);
    chord(c.modifiers, c.key);
    EXPECT_EQ(sent(), Sent{c.action}) << c.action.index();
  }
}

TEST_F(HotkeyListener, AfterAMatchEveryChordIsQuietFor380MillisecondsToTheNanosecond) {
  chord({VK_LMENU}, VK_F10);
  EXPECT_EQ(sent().size(), 1u);
  clock->advance(100ms);
  // At 100 ms this press falls inside the quiet time. Neither it nor the ones at 300 ms and
  // 379,999,999 ns may restart the window, or the press at exactly 380 ms would be silent too.
  chord({VK_LSHIFT}, VK_Q);
  clock->advance(200ms);
  chord({VK_LMENU}, VK_F10);  // 300 ms after the match
  clock->advance(79'999'999ns);
  chord({VK_LMENU}, VK_F9);  // 379,999,999 ns after the match
  EXPECT_EQ(sent(), Sent{});
  clock->advance(1ns);
  chord({VK_LMENU}, VK_F9);  // exactly 380 ms
  EXPECT_EQ(sent(), Sent{ToggleRecording{}});
  // A press past the gate that matches nothing leaves the window where the match put it.
  clock->advance(380ms);
  // This press comes 380 ms after the F9 match, so the gate is open. Had it started a new window,
  // Alt+F10 100 ms later would send nothing.
  chord({VK_LSHIFT}, VK_Q);
  clock->advance(100ms);
  chord({VK_LMENU}, VK_F10);
  EXPECT_EQ(sent(), Sent{SaveReplay{30}});
}

TEST_F(HotkeyListener, AHeldChordRepeatsAtTheFirstAutoRepeatPastTheGate) {
  press(VK_LMENU);
  for (int i = 0; i < 10; ++i) {  // auto-repeat every 100 ms for 0.9 s
    // Presses fall at 0, 100, up to 900 ms with no release between. The match at 0 silences 100 to
    // 300, the one at 400 silences 500 to 700, and the one at 800 silences 900.
    press(VK_F10);
    clock->advance(100ms);
  }
  EXPECT_EQ(sent(), (Sent{SaveReplay{30}, SaveReplay{30}, SaveReplay{30}}));  // at 0, 400 and 800 ms
}

TEST_F(HotkeyListener, TheHeldModifiersMustEqualTheChordsExactly) {
  set_settings([](auto& s) { s.toggle_recording = HotkeyChord{.ctrl = true, .code = "KeyK"}; });
  // The second's advance keeps the gate out of the result, so an empty answer means that the chord
  // itself did not match.
  const auto after = [&](const std::vector<std::uint16_t>& modifiers, std::uint16_t key) {
    clock->advance(1s);
    chord(modifiers, key);
    return sent();
  };
  EXPECT_EQ(after({VK_LCONTROL, VK_LMENU}, VK_F10), Sent{});
  EXPECT_EQ(after({}, VK_F10), Sent{});
  EXPECT_EQ(after({VK_LMENU, VK_LSHIFT}, VK_F10), Sent{});
  EXPECT_EQ(after({VK_RMENU}, VK_F10), Sent{SaveReplay{30}});  // AltGr is Alt
  EXPECT_EQ(after({VK_RCONTROL}, VK_K), Sent{ToggleRecording{}});
  EXPECT_EQ(after({VK_RSHIFT}, VK_M), Sent{SaveReplay{120}});
}

TEST_F(HotkeyListener, LeftAndRightShareOneFlagSoEitherReleaseClearsIt) {
  press(VK_LSHIFT);
  press(VK_RSHIFT);
  // Both Shift keys set the same flag, and this one release clears it although the left key is
  // still down.
  release(VK_RSHIFT);
  press(VK_M);  // the left Shift is still held, but the flag is clear
  EXPECT_EQ(sent(), Sent{});
  // Pressing either side sets the flag again. The clock need not move, because the M before it
  // matched nothing and started no quiet time.
  press(VK_RSHIFT);
  press(VK_M);
  EXPECT_EQ(sent(), Sent{SaveReplay{120}});
}

TEST_F(HotkeyListener, OnlyTheSixtyFiveCodesMatchAndDigitsAreTheMainBlocks) {
  // These chords have no modifiers, so the bare keys pressed below would match if their codes were
  // recognised. "Escape" and "ArrowUp" are not, and "Digit1" does not cover the keypad's 1.
  set_settings([](auto& s) {
    s.clip_bindings = {{{.code = "Digit1"}, 45}};
    s.toggle_recording = {.code = "Escape"};
    s.toggle_overlay = {.code = "ArrowUp"};
  });
  for (auto vk : {VK_NUMPAD1, VK_ESCAPE, VK_UP}) {
    clock->advance(1s);
    chord({}, vk);
  }
  EXPECT_EQ(sent(), Sent{});
  chord({}, VK_1);
  EXPECT_EQ(sent(), Sent{SaveReplay{45}});
  // Code names are case-sensitive: "KeyA" is the form used for letters, and "keyA" yields no key.
  EXPECT_EQ(chord_key_code("keyA"), std::nullopt);
  EXPECT_EQ(chord_key_code("F13"), std::nullopt);
  EXPECT_EQ(chord_key_code("BracketRight"), 0xDD);
}

TEST_F(HotkeyListener, ChordsAreTriedOverlayRecordingThenTheFirstThreeSlots) {
  const HotkeyChord ctrl_q{.ctrl = true, .code = "KeyQ"};
  set_settings([&](auto& s) {
    // Ctrl+Q is bound three times, yet one press sends a single ToggleOverlay. Likewise Alt+K sits
    // in slots two and three, and the earlier one wins with 20 seconds.
    s.toggle_overlay = ctrl_q;
    s.toggle_recording = ctrl_q;
    s.clip_bindings = {{ctrl_q, 10}, {{.alt = true, .code = "KeyK"}, 20}, {{.alt = true, .code = "KeyK"}, 30},
                       {{.alt = true, .code = "KeyM"}, 40}};
  });
  chord({VK_LCONTROL}, VK_Q);
  clock->advance(1s);
  chord({VK_LMENU}, VK_K);
  // Without this step the silence of Alt+M could come from the gate instead of from its place in
  // the fourth slot.
  clock->advance(1s);
  chord({VK_LMENU}, VK_M);  // a fourth slot never fires
  EXPECT_EQ(sent(), (Sent{ToggleOverlay{}, SaveReplay{20}}));
}

TEST_F(HotkeyListener, ReleasesAndOtherInputNeverSendAndNewSettingsApplyAtTheNextPress) {
  // Alt stays held to the end, so the release and the other event below would complete Alt+F10 if
  // they counted as presses.
  press(VK_LMENU);
  release(VK_F10);
  ASSERT_TRUE(hook->send({KeyTransition::Other, VK_F10}));
  EXPECT_EQ(sent(), Sent{});
  // Moves the first slot from Alt+F10 to Alt+Q while Alt is down. The flag survives the change:
  // F10 now sends nothing and Q saves 30 seconds.
  set_settings([](auto& s) { s.clip_bindings[0].chord.code = "KeyQ"; });
  press(VK_F10);
  press(VK_Q);
  EXPECT_EQ(sent(), Sent{SaveReplay{30}});
}

TEST_F(HotkeyListener, AModifierWhoseReleaseWasNeverSeenIsClearedByTheKeyState) {
  press(VK_LMENU);
  // Unless the stale Alt flag is dropped, the next chord counts as Alt+Shift+M, which fails the
  // exact modifier match.
  hook->set_key_down(VK_LMENU, false);  // released on the secure desktop: the hook never saw it
  chord({VK_LSHIFT}, VK_M);
  EXPECT_EQ(sent(), Sent{SaveReplay{120}});
  // The key state only clears: a Ctrl held where the hook did not see it is not added.
  clock->advance(1s);
  // If the key state could add modifiers, the next chord would become Ctrl+Alt+F10 and send
  // nothing.
  hook->set_key_down(VK_LCONTROL, true);
  chord({VK_LMENU}, VK_F10);
  EXPECT_EQ(sent(), Sent{SaveReplay{30}});
}

TEST(HotkeyListenerHook, AFailedInstallLogsTheHookErrorAndClosesTheQueue) {
  test::LogCapture log;
  auto hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  // The failed install makes the listener return by itself, so this test can call it directly
  // without a thread.
  hook->fail_next_install({"SetWindowsHookExW(WH_KEYBOARD_LL)", 5});
  auto [tx, rx] = runtime::unbounded_channel<HotkeyAction>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  run_hotkey_listener(std::make_shared<runtime::SharedGuarded<settings::HotkeySettings>>(), std::move(tx),
                      {hook, clock});
  // The sender was moved into the listener and is gone once that returns, so the receiver reports
  // Closed rather than a timeout.
  EXPECT_EQ(rx.recv_for(1s).error(), runtime::RecvError::Closed);
  EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{
                             {log::Level::Error, "tarnwick_lib::replay::hotkey",
                              "Global hotkey listener exited with error: SetWindowsHookExW(WH_KEYBOARD_LL) failed "
                              "with system error 5"}}));
}

}  // namespace
}  // namespace orvex::replay::hotkey
