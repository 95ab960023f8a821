// The engine state's settings: hotkeys shared with the listener, the two profiles and the
// capture target.
#include "replay/engine/state.hpp"
#include "replay/profile/config_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/hotkey/chord.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace orvex::replay {
namespace {

using namespace std::chrono_literals;
using settings::ReplayConfig;

// Joins an app with a simulated keyboard hook and a manual clock, so that tests can type chords
// and move time themselves. The hook and the clock must stay declared before the state, because
// members are initialised in order and the state is built from both.
struct EngineState : test::AppFixture {
  EngineState() : AppFixture(1) {}
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RirovadUrezovOtate> state = new_instant_replay_state(engine_context(make_app()), {hook, clock});

  // The destructor body runs before the members are destroyed, so the hook is removed, which ends
  // the listener, while the state and the clock still exist.
  ~EngineState() override { hook->remove(); }

  // The hook is installed from another thread, so this polls for about five seconds before giving
  // up. Keys sent before it returns true may find no hook.
  bool listening() {
    for (int i = 0; i < 5000 && hook->installed() == 0; ++i) std::this_thread::sleep_for(1ms);
    return hook->installed() == 1;
  }
  // Presses the modifier before the key and releases them in reverse, as a hand would. A failed
  // assertion here leaves only this helper, and the calling test goes on.
  void chord(std::uint16_t modifier, std::uint16_t key) {
    for (auto vk : {modifier, key}) ASSERT_TRUE(hook->send({platform::KeyTransition::Press, vk}));
    for (auto vk : {key, modifier}) ASSERT_TRUE(hook->send({platform::KeyTransition::Release, vk}));
  }
};

TEST_F(EngineState, StartsWithTheBuiltInSettingsAndAListenerOnItsHotkeys) {
  EXPECT_EQ(get_hotkey_settings(*state), settings::default_hotkey_settings());
  EXPECT_EQ(state->clip_profile.get(), ReplayConfig{});
  EXPECT_EQ(state->record_profile.get(), ReplayConfig{});
  EXPECT_FALSE(state->engine.with([](const std::optional<EngineSession>& s) { return s.has_value(); }));
  EXPECT_FALSE(state->last_saved_path.get());
  EXPECT_EQ(state->context.runtime, &app->runtime());

  ASSERT_TRUE(listening());
  auto actions = *state->hotkey_actions.take();
  // The receiving end of the actions can be taken once; a second take comes back empty, so two
  // readers cannot share the queue.
  EXPECT_FALSE(state->hotkey_actions.take());
  chord(hotkey::VK_LMENU, 0x79);  // Alt+F10
  EXPECT_EQ(actions.try_recv(), hotkey::HotkeyAction(hotkey::SaveReplay{30}));

  // New settings reach the listener at its next press.
  auto settings = get_hotkey_settings(*state);
  settings.clip_bindings[0].chord.code = "KeyQ";
  apply_hotkey_settings(*state, settings);
  // Moves the listener's time a full second past the first chord without any real waiting.
  clock->advance(1s);
  chord(hotkey::VK_LMENU, 0x79);
  chord(hotkey::VK_LMENU, 0x51);  // Alt+Q
  // Two chords must yield one action: F10 has lost its binding and Q now carries the slot of 30
  // seconds. A second action in the queue would mean that the old chord still fires.
  EXPECT_EQ(actions.try_recv(), hotkey::HotkeyAction(hotkey::SaveReplay{30}));
  EXPECT_FALSE(actions.try_recv());

  // The listener ends with its hook and drops the queue's only sender.
  hook->remove();
  // The listener's thread ends on its own time, so the wait is bounded at five seconds. Closed,
  // unlike a timeout, shows that the sender is really gone.
  EXPECT_EQ(actions.recv_for(5s).error(), runtime::RecvError::Closed);
}

TEST_F(EngineState, StoredHotkeysAreNormalised) {
  auto settings = settings::default_hotkey_settings();
  settings.clip_bindings.clear();
  apply_hotkey_settings(*state, settings);
  // An empty list is not kept: one slot of 30 seconds on Alt+F10 takes its place, so a clip hotkey
  // remains.
  EXPECT_EQ(get_hotkey_settings(*state).clip_bindings,
            (std::vector<settings::ClipHotkeySlot>{{{.alt = true, .code = "F10"}, 30}}));
  // Of five slots the first three are kept and their lengths are held between 10 and 180: 5
  // becomes 10, 30 stays, 200 becomes 180. The slots of 60 and 90 are dropped.
  for (auto secs : {5, 30, 200, 60, 90}) settings.clip_bindings.push_back({{.code = "F1"}, std::uint64_t(secs)});
  apply_hotkey_settings(*state, settings);
  const auto stored = get_hotkey_settings(*state).clip_bindings;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].duration_secs, 10u);
  EXPECT_EQ(stored[1].duration_secs, 30u);
  EXPECT_EQ(stored[2].duration_secs, 180u);
}

ReplayConfig profile(std::uint32_t bitrate, std::uint64_t buffer, settings::CaptureTarget target = settings::PrimaryMonitor{}) {
  ReplayConfig config;
  config.bitrate_mbps = bitrate;
  config.buffer_duration_secs = buffer;
  config.target = std::move(target);
  return config;
}

TEST(ProfileChecks, BitRateBufferAndWindowTitle) {
  struct Case {
    ReplayConfig config;
    bool valid;
  };
  // Both ranges include their ends: 5 to 50 for the bit rate and 30 to 180 for the buffer, each
  // tried at the edge and one step outside. A title must hold more than white space, and the wide
  // space U+3000 counts as white space.
  const std::vector<Case> cases{
      {profile(5, 30), true},
      {profile(50, 180), true},
      {profile(4, 60), false},
      {profile(51, 60), false},
      {profile(20, 29), false},
      {profile(20, 181), false},
      {profile(20, 60, settings::WindowByTitle{" \t\u3000"}), false},
      {profile(20, 60, settings::WindowByTitle{"  Game  "}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_replay_config(c.config), c.valid) << c.config.bitrate_mbps << " " << c.config.buffer_duration_secs;
}

TEST(ProfileChecks, TheFirstFailingCheckAnswers) {
  const struct {
    ReplayConfig config;
    ReplayError error;
  } cases[] = {
      {profile(4, 60), ReplayError::with_number(ReplayErrorKind::InvalidBitrate, 4)},
      {profile(51, 10), ReplayError::with_number(ReplayErrorKind::InvalidBitrate, 51)},
      {profile(20, 29), ReplayError::with_number(ReplayErrorKind::InvalidBufferDuration, 29)},
      {profile(20, 181, settings::WindowByTitle{" "}),
       ReplayError::with_number(ReplayErrorKind::InvalidBufferDuration, 181)},
      {profile(20, 60, settings::WindowByTitle{" \t\u3000"}),
       ReplayError::with_text(ReplayErrorKind::TargetNotFound, "Window title cannot be empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display_replay_error(c.error));
    auto checked = validate_replay_config(c.config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

// Each video setting alone makes two profiles differ, and the copy carries exactly the video
// settings: the others of the destination stay.
TEST(ProfileChecks, TheVideoSettingsAreComparedAndCopiedTogether) {
  ReplayConfig base = profile(20, 60);
  // Set against the default, so that a copy which wrongly carried audio would switch the
  // destination's microphone off and be caught below.
  base.audio.mic_enabled = false;
  const std::function<void(ReplayConfig&)> changes[] = {
      [](ReplayConfig& c) { c.resolution = settings::ResolutionPreset::P720; },
      [](ReplayConfig& c) { c.framerate = settings::FrameratePreset::Fps120; },
      [](ReplayConfig& c) { c.bitrate_mbps = 45; },
      [](ReplayConfig& c) { c.preferred_encoder = settings::EncoderPreference::AmdAmf; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    ReplayConfig changed = base;
    changes[i](changed);
    EXPECT_TRUE(video_settings_differ(base, changed));
    // The destination differs from the source in buffer, target and microphone, so each check
    // after the copy can tell a kept value from a copied one.
    ReplayConfig other = profile(30, 120, settings::MonitorByIndex{1});
    copy_video_settings(other, changed);
    EXPECT_FALSE(video_settings_differ(other, changed));
    EXPECT_EQ(other.buffer_duration_secs, 120u);
    EXPECT_EQ(other.target, settings::CaptureTarget(settings::MonitorByIndex{1}));
    EXPECT_TRUE(other.audio.mic_enabled);
  }
  ReplayConfig other_settings = base;
  other_settings.buffer_duration_secs = 90;
  other_settings.target = settings::ActiveGame{};
  other_settings.audio.mic_enabled = true;
  EXPECT_FALSE(video_settings_differ(base, other_settings));
}

TEST_F(EngineState, ProfilesAreStoredOnlyWhenValidAndSilentlySkippedOtherwise) {
  const auto clip = profile(30, 90, settings::MonitorByIndex{1});
  const auto record = profile(40, 120, settings::ActiveGame{});
  update_profile_configs(*state, clip, record);
  EXPECT_EQ(state->clip_profile.get(), clip);
  EXPECT_EQ(state->record_profile.get(), record);
  // The two profiles are judged separately: the clip profile with bit rate 3 is dropped and the
  // old one stays, while the valid record profile from the same call is stored.
  update_profile_configs(*state, profile(3, 90), profile(45, 60));
  EXPECT_EQ(state->clip_profile.get(), clip);
  EXPECT_EQ(state->record_profile.get(), profile(45, 60));
}

// The overlay may arm the buffer with the clip profile held before the pages push theirs (the
// built-in one, or one kept from an earlier run): the pages' first clip profile is then handed
// back for the running engine to take over, and only then (a later push, a recording, another
// profile running or a stopped engine keep the Part's rule: only the audio of a running engine
// follows a push).
TEST_F(EngineState, ThePagesFirstClipProfileIsTakenOverByAnEngineArmedBeforeThem) {
  ReplayConfig pages = profile(20, 120);
  pages.resolution = settings::ResolutionPreset::Native;
  const ReplayConfig built_in;
  ReplayConfig kept = profile(30, 45);
  kept.resolution = settings::ResolutionPreset::P720;
  ReplayConfig invalid = pages;
  invalid.bitrate_mbps = 3;
  const struct {
    const char* label;
    ReplayConfig held;                     // the clip profile before the pushes
    std::optional<ReplayConfig> running;   // none: stopped
    bool recording;
    std::vector<ReplayConfig> pushed;      // the clip profiles pushed, in order
    std::optional<ReplayConfig> taken_over;  // what the last push answers
  } cases[] = {
      {"armed with the built-in profile, the first push", built_in, built_in, false, {pages}, pages},
      {"armed with a profile kept from an earlier run", kept, kept, false, {pages}, pages},
      {"an invalid push first does not count", built_in, built_in, false, {invalid, pages}, pages},
      {"a second push", built_in, built_in, false, {pages, pages}, std::nullopt},
      {"another profile runs", built_in, kept, false, {pages}, std::nullopt},
      {"while recording", built_in, built_in, true, {pages}, std::nullopt},
      {"stopped", built_in, std::nullopt, false, {pages}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases share one state, so the mark of an earlier push is cleared first. The held profile is
    // then set directly, which does not count as a push from the pages.
    state->clip_profile_from_pages = false;
    state->clip_profile.set(c.held);
    state->engine.with([&](std::optional<EngineSession>& slot) {
      slot.reset();
      // Leaves the slot empty, which is how a stopped engine is represented.
      if (!c.running) return;
      slot.emplace();
      slot->config = *c.running;
      if (c.recording) slot->recording.emplace();
    });
    std::optional<ReplayConfig> answer;
    // Only the answer to the last push is kept. In the case with an invalid push first, the valid
    // one after it must still be treated as the first; with two valid pushes, the second must
    // answer nothing.
    for (const auto& clip : c.pushed) answer = update_profile_configs(*state, clip, profile(25, 180));
    EXPECT_EQ(answer, c.taken_over);
  }
  state->engine.with([](std::optional<EngineSession>& slot) { slot.reset(); });
}

TEST_F(EngineState, TheCaptureTargetIsTheRunningOneElseTheClipProfiles) {
  EXPECT_EQ(current_capture_target(*state), settings::CaptureTarget(settings::PrimaryMonitor{}));
  state->clip_profile.set(profile(20, 60, settings::MonitorByIndex{2}));
  EXPECT_EQ(current_capture_target(*state), settings::CaptureTarget(settings::MonitorByIndex{2}));
  EngineSession running;
  running.config = profile(20, 60, settings::WindowByTitle{"Game"});
  // The session is moved into the slot inside the callback. Its window target must then win
  // although the clip profile still names monitor 2.
  state->engine.with([&](std::optional<EngineSession>& slot) { slot.emplace(std::move(running)); });
  EXPECT_EQ(current_capture_target(*state), settings::CaptureTarget(settings::WindowByTitle{"Game"}));
}

TEST(ClipSlotFloor, TheLongestSlotWithinThirtyToOneEighty) {
  auto settings = settings::default_hotkey_settings();
  // The built-in slots have a longest length of 120. The result is held between 30 and 180, so
  // slots of 10 give 30 and one of 200 gives 180. With no slots the answer is 60, not the lower
  // limit.
  EXPECT_EQ(clip_slot_floor(settings), 120u);
  for (auto& slot : settings.clip_bindings) slot.duration_secs = 10;
  EXPECT_EQ(clip_slot_floor(settings), 30u);
  settings.clip_bindings[1].duration_secs = 200;
  EXPECT_EQ(clip_slot_floor(settings), 180u);
  settings.clip_bindings.clear();
  EXPECT_EQ(clip_slot_floor(settings), 60u);
}

}  // namespace
}  // namespace orvex::replay
