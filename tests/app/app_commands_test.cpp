// The application's settings and small commands through the command table, with the
// overlay controller and the engine state registered as at start-up.
#include <gtest/gtest.h>

#include <memory>

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "app/lifecycle.hpp"
#include "discord/discord_rig.hpp"
#include "overlay/controller.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/sim/shell_sim.hpp"
#include "platform/sim/sound_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/state.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace orvex::app {
namespace {

using framework::Answer;
using framework::ErrorAnswer;
using nlohmann::json;

// Sends named commands with JSON arguments through the app's dispatcher and checks the answer
// together with the state or simulated platform behind it. The fixture starts an app and then
// registers an engine state and an overlay controller built on simulated parts, keeping pointers
// so that tests can look past the command answers. A separate test runs the real set-up routine
// and checks that it registers the same two objects. Simulated shell and sound records, like the
// clip sound switch, are reached outside the fixture, so tests compare against a starting count or
// restore what they change.
struct Commands : test::AppFixture {
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  test::TempDir folder{"orvex-discord"};
  std::shared_ptr<overlay::OverlayController> overlay;
  std::shared_ptr<replay::RirovadUrezovOtate> state;

  void SetUp() override {
    make_app();
    app->on_invoke(dispatch_command);
    ASSERT_TRUE(app->start());
    // The engine state comes first because the overlay's engine link is built from it. Both are
    // registered before a test sends its first command, so the handlers can find them.
    state = replay::new_instant_replay_state(replay::engine_context(*app), {hook, clock});
    overlay = overlay::new_overlay_controller(discord::spawn_discord_manager(test::link_options(folder.path)),
                                              overlay::replay_engine_link(state), overlay::runtime_timers(rt));
    app->manage(overlay);
    app->manage(state);
  }
  void TearDown() override { hook->remove(); }
};

// The toast time is passed as JSON, so one helper builds both the value sent and the one expected
// back. Its other fields differ from the defaults, which shows that they are stored too.
json overlay_config(json toast, json corner = "TopLeft") {
  return {{"enabled", false}, {"auto_arm_buffer", true}, {"corner", corner}, {"toast_duration_secs", toast}};
}

TEST_F(Commands, OverlaySettingsAreStoredWithTheToastTimeClamped) {
  EXPECT_EQ(value_of(call("get_overlay_config")),
            json::parse(R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":6})"));
  // The stored time is held to 3 through 20: 0 rises to 3, 1000 falls to 20, and both limits and a
  // value between them stay as given.
  for (auto [given, stored] : {std::pair{0, 3}, {1000, 20}, {6, 6}, {3, 3}, {20, 20}}) {
    EXPECT_EQ(value_of(call("update_overlay_config", {{"config", overlay_config(given)}})), nullptr);
    EXPECT_EQ(value_of(call("get_overlay_config")), overlay_config(stored)) << given;
  }
  EXPECT_EQ(error_of(call("update_overlay_config", {{"config", overlay_config(5, "BottomLeft")}})),
            "invalid args `config` for command `update_overlay_config`: unknown variant `BottomLeft`, expected one of "
            "`TopRight`, `TopLeft`, `BottomRight`");
  EXPECT_EQ(error_of(call("update_overlay_config")),
            "invalid args `config` for command `update_overlay_config`: command update_overlay_config missing "
            "required key config");
  // The two refused calls left the setting alone: 20 is from the last pair of the loop, not the 5
  // sent with the unknown corner.
  EXPECT_EQ(overlay->config.get().toast_duration_secs, 20u);
}

TEST_F(Commands, HotkeySettingsAreStoredNormalisedAndReadBack) {
  EXPECT_EQ(value_of(call("get_hotkey_settings")),
            json::parse(settings::write_hotkey_settings(settings::default_hotkey_settings())));
  json slots = json::array();
  // Five slots go in and the first three come back: 5 is raised to 10, 30 is kept and 200 is
  // lowered to 180, while 60 and 90 are dropped.
  for (int secs : {5, 30, 200, 60, 90})
    slots.push_back({{"chord", {{"alt", false}, {"ctrl", true}, {"shift", false}, {"code", "KeyK"}}},
                     {"duration_secs", secs}});
  const json chord = {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F9"}};
  EXPECT_EQ(value_of(call("update_hotkey_settings", {{"settings", {{"clip_bindings", slots},
                                                                   {"toggle_recording", chord},
                                                                   {"toggle_overlay", chord}}}})),
            nullptr);
  const auto stored = value_of(call("get_hotkey_settings"));
  ASSERT_EQ(stored["clip_bindings"].size(), 3u);
  EXPECT_EQ(stored["clip_bindings"][0]["duration_secs"], 10);
  EXPECT_EQ(stored["clip_bindings"][1]["duration_secs"], 30);
  EXPECT_EQ(stored["clip_bindings"][2]["duration_secs"], 180);
  // An unreadable argument changes nothing.
  EXPECT_EQ(error_of(call("update_hotkey_settings", {{"settings", {{"clip_bindings", slots}}}})),
            "invalid args `settings` for command `update_hotkey_settings`: missing field `toggle_recording`");
  // The refused call carried readable clip bindings, so this shows that nothing is stored in part.
  EXPECT_EQ(value_of(call("get_hotkey_settings")), stored);
}

TEST_F(Commands, ProfilesArePushedTogetherAndAnInvalidOneIsSkipped) {
  const json clip = {{"resolution", "P720"}, {"framerate", "Fps30"}, {"bitrate_mbps", 3},
                     {"buffer_duration_secs", 60}, {"preferred_encoder", "AmdAmf"}, {"target", {{"type", "ActiveGame"}}}};
  // The two profiles differ in bitrate alone, so the refusal of the first must come from its 3 and
  // not from another field.
  json record = clip;
  record["bitrate_mbps"] = 12;
  EXPECT_EQ(value_of(call("update_profile_configs", {{"clipConfig", clip}, {"recordConfig", record}})), nullptr);
  // The clip profile still equals a default configuration, though the command answered without an
  // error and stored the other profile.
  EXPECT_EQ(state->clip_profile.get(), settings::ReplayConfig{});
  EXPECT_EQ(state->record_profile.get().bitrate_mbps, 12u);
  EXPECT_EQ(state->record_profile.get().resolution, settings::ResolutionPreset::P720);
  // Leaving out a whole profile is an argument error, unlike a profile that is present but holds
  // an invalid value.
  EXPECT_EQ(error_of(call("update_profile_configs", {{"clipConfig", clip}})),
            "invalid args `recordConfig` for command `update_profile_configs`: command update_profile_configs missing "
            "required key recordConfig");
}

TEST_F(Commands, OnlyWebAndDiscordAddressesAreOpened) {
  // Surrounding blanks and the line break are trimmed before opening, as the next check on the
  // recorded address shows.
  EXPECT_EQ(value_of(call("open_external_url", {{"url", "  https://example.com/a?b=1 \n"}})), nullptr);
  EXPECT_EQ(platform::sim::shell_opened().back(), "https://example.com/a?b=1");
  EXPECT_EQ(value_of(call("open_external_url", {{"url", "discord://-/users/1"}})), nullptr);
  // The scheme is compared with case, so upper-case HTTPS is refused like an unknown scheme, and
  // so is an empty text.
  for (const char* refused : {"ftp://example.com", "HTTPS://example.com", "example.com", "javascript:alert(1)", ""})
    EXPECT_EQ(error_of(call("open_external_url", {{"url", refused}})), "Unsupported URL scheme") << refused;
  // No host, or a control character inside (a line break, a NUL, a tab, DEL): refused.
  for (const auto& refused : std::vector<std::string>{"https://", "http:///etc/passwd", "https://?q=1", "https://user@/x", "https://:443/",
                                    "discord://", "https://example.com/a\nb", std::string("https://a.b/\0x", 14),
                                    "https://a\tb.com/", "https://a.b/\x7F"})
    EXPECT_EQ(error_of(call("open_external_url", {{"url", refused}})), "Invalid URL") << refused;
  // The last recorded address is still the one accepted before both loops, so none of the refused
  // ones reached the shell.
  EXPECT_EQ(platform::sim::shell_opened().back(), "discord://-/users/1");
  platform::sim::fail_next_shell_open(platform::SE_ERR_FNF);
  EXPECT_EQ(error_of(call("open_external_url", {{"url", "http://example.com"}})),
            "Failed to open browser URL (ShellExecuteW code 2)");
}

TEST_F(Commands, TheSoundCheckPlaysTheChimeWhateverTheClipSoundSetting) {
  EXPECT_EQ(value_of(call("set_clip_sound_enabled", {{"enabled", false}})), nullptr);
  // The record may already hold sounds from earlier tests, so the check is for one more entry and
  // not for a total.
  const auto before = platform::sim::played_sounds().size();
  EXPECT_EQ(value_of(call("test_clip_sound")), nullptr);
  const auto played = platform::sim::played_sounds();
  ASSERT_EQ(played.size(), before + 1);
  EXPECT_EQ(played.back().bytes, 17804u);
  // The sound is played from memory without waiting for its end, and without falling back to the
  // system's default sound.
  EXPECT_EQ(played.back().flags, platform::SND_ASYNC | platform::SND_NODEFAULT | platform::SND_MEMORY);
  // The check must not switch the setting on as a side effect.
  EXPECT_EQ(value_of(call("get_clip_sound_enabled")), false);
  // This global outlives the fixture; left off, it would change what later tests in the process
  // see.
  CLIP_SOUND_ENABLED = true;
}

TEST(SetUp, RegistersTheOverlayAndTheEngineStateInEveryMode) {
  for (auto mode : {LaunchMode::Normal, LaunchMode::Setup, LaunchMode::SkipUpdate}) {
    test::AppRig rig(1);
    auto context = build_app_context();
    ASSERT_TRUE(context);
    framework::App& app = rig.make_app(std::move(*context));
    // The set-up callback has to be in place before start, because the checks after it expect its
    // registrations. The mode is captured by value.
    app.on_setup([mode](framework::App& a) { setup_app(a, mode); });
    ASSERT_TRUE(app.start());
    EXPECT_TRUE(app.try_state<overlay::OverlayController>());
    const auto state = app.try_state<replay::RirovadUrezovOtate>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->context.runtime, &app.runtime());
    // The engine context finds its state through the app, and must reach this same object and not
    // a second one.
    EXPECT_EQ(state->context.registered_state(), state);
  }
}

}  // namespace
}  // namespace orvex::app
