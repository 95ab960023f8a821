// The overlay controller: placement on the virtual desktop, toasts and panels, their
// timers on a manual clock, and the "overlay-state" record its commands send.
#include <gtest/gtest.h>

#include <cstring>

#include "app/dispatcher.hpp"
#include "discord/link.hpp"
#include "overlay_rig.hpp"
#include "platform/gdi.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/state.hpp"

namespace orvex::overlay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Rect;
using test::rect;

// Routes commands through the app's real dispatcher, so call() reaches the same handlers as a page
// would. The overlay window is not built in SetUp: tests that need one call build_overlay() first,
// and the others check behaviour without it.
struct Controller : test::OverlayFixture {
  void SetUp() override {
    OverlayFixture::SetUp();
    app->on_invoke(app::dispatch_command);
  }
  // The watcher's start-up: the window "overlay" and its window on the desktop.
  void build_overlay() {
    OverlayWatcher watcher(*app, overlay);
    ASSERT_TRUE(watcher.bootstrap());
  }
  // Shows without a game window handle; the final false asks for the passive toast that hides on a
  // timer, not the interactive panel.
  void toast(std::string game = "Game") { show_overlay(overlay, *app, std::nullopt, std::move(game), false); }
  // Returns a copy of the window as it is now, so each check calls it again after a change.
  std::optional<platform::sim::Window> native() const { return platform::sim::desktop().window(overlay->native.get()); }
};

TEST_F(Controller, AToastHidesAfterItsTimeClampedToThreeToTwentySeconds) {
  build_overlay();
  // Pairs of configured and effective seconds: 0 and 2 are raised to 3, 6 is kept, and 60 is cut
  // to 20.
  for (auto [configured, shown] : {std::pair{0, 3}, {2, 3}, {6, 6}, {60, 20}}) {
    overlay->config.with([&](settings::OverlayConfig& c) { c.toast_duration_secs = configured; });
    toast();
    EXPECT_TRUE(overlay_shown());
    EXPECT_TRUE(native()->visible);
    // Stopping 1 ms short and then stepping over the deadline pins the exact duration, not just
    // that the toast hides at some point.
    timers->advance(std::chrono::seconds(shown) - 1ms);
    EXPECT_TRUE(overlay_shown()) << configured;
    timers->advance(1ms);
    EXPECT_FALSE(overlay_shown()) << configured;
    EXPECT_FALSE(native()->visible);
    EXPECT_FALSE(overlay->visible.load());
  }
}

TEST_F(Controller, AnOlderToastsTimerLeavesANewerToastAndAPanelAlone) {
  build_overlay();
  toast("First");
  timers->advance(2s);
  // The second toast starts at 2 s. At 6 s the first timer fires and must do nothing; at 8 s the
  // second one hides the overlay.
  toast("Second");
  timers->advance(4s);  // the first toast's time is up
  EXPECT_TRUE(overlay_shown());
  timers->advance(2s);
  EXPECT_FALSE(overlay_shown());

  // A toast, then the hotkey: the panel outlives the toast's timer; the next press hides it.
  toast();
  toggle_overlay(overlay, *app);
  EXPECT_TRUE(overlay->interactive.load());
  // 30 s is beyond the 20 s maximum, so a toast timer still able to hide the panel would have
  // fired by now.
  timers->advance(30s);
  EXPECT_TRUE(overlay_shown());
  // The panel must receive the mouse; once hidden, the window goes back to letting clicks through.
  EXPECT_FALSE(app->window_state("overlay")->ignore_cursor_events);
  toggle_overlay(overlay, *app);
  EXPECT_FALSE(overlay_shown());
  EXPECT_TRUE(app->window_state("overlay")->ignore_cursor_events);
}

TEST_F(Controller, OnA144DpiMonitorTheOverlayIsScaledInsideTheGamesWorkAreaWithoutTakingTheFront) {
  // The rect() helper takes a position and a size, while platform::Rect holds edges: the second
  // monitor spans x 1920 to 4480. The handles follow the order of the windows listed, so
  // handles.at(0) is the game.
  const auto handles = use_desktop(
      {{"monitors",
        {{{"rect", rect(0, 0, 1920, 1080)}, {"work", rect(0, 0, 1920, 1040)}, {"primary", true}},
         {{"rect", rect(1920, 0, 2560, 1440)}, {"work", rect(1920, 0, 2560, 1400)}, {"dpi", 144}}}},
       {"processes", {{{"pid", 321}, {"image", "C:\\Games\\r5apex.exe"}}}},
       {"windows", {{{"pid", 321}, {"title", "Apex Legends"}, {"rect", rect(1920, 0, 2560, 1440)}}}}});
  build_overlay();
  show_overlay(overlay, *app, handles.at(0), "Apex Legends", false);
  const auto window = native();
  ASSERT_TRUE(window);
  // 144 DPI is 1.5 times 96, so the 20 pixel margin becomes 30 and the 348 by 456 window becomes
  // 522 by 684. The right edge is 4480 - 30 = 4450, the left 4450 - 522 = 3928, and the bottom 30
  // + 684 = 714.
  EXPECT_EQ(window->rect, (Rect{3928, 30, 4450, 714}));
  EXPECT_EQ(window->rect.width(), 522);
  EXPECT_GE(window->rect.left, 1920);
  EXPECT_LE(window->rect.right, 4480);
  EXPECT_LE(window->rect.bottom, 1400);
  EXPECT_TRUE(window->visible);
  // The game must keep the foreground, or showing a toast would interrupt play.
  EXPECT_EQ(platform::foreground_window(), handles.at(0));
  EXPECT_EQ(window->display_affinity, platform::WDA_EXCLUDEFROMCAPTURE);
  for (auto bit : {platform::WS_EX_TOPMOST, platform::WS_EX_NOACTIVATE, platform::WS_EX_TOOLWINDOW,
                   platform::WS_EX_TRANSPARENT})
    EXPECT_TRUE(window->ex_style & bit) << bit;
  // The host's window gets the same place in its logical pixels.
  const auto state = app->window_state("overlay");
  // 3928 / 1.5 is not a whole number, so the logical position must keep its fraction.
  EXPECT_EQ(state->x, 3928 / 1.5);
  EXPECT_EQ(state->y, 20);
  EXPECT_EQ(state->width, 348);
  EXPECT_FALSE(state->focused);
}

// One screen pixel as the GDI stand-in copies it (BGRA).
std::uint32_t screen_pixel_at(int x, int y) {
  namespace p = platform;
  const auto screen = p::get_screen_dc();
  const auto memory = p::create_compatible_dc(screen);
  auto dib = p::create_dib_section(memory, p::BitmapInfoHeader{.width = 1, .height = 1});
  EXPECT_TRUE(dib);
  if (!dib) return 0;
  const auto previous = p::select_object(memory, dib->bitmap);
  EXPECT_TRUE(p::stretch_blt(memory, 0, 0, 1, 1, screen, x, y, 1, 1, p::SRCCOPY));
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, dib->bits, sizeof pixel);
  // GDI does not delete a bitmap that is still selected into a device context, so the previous one
  // goes back first.
  p::select_object(memory, previous);
  p::delete_object(dib->bitmap);
  p::delete_dc(memory);
  p::release_dc(screen);
  return pixel;
}

TEST_F(Controller, AScreenCaptureNeverSeesTheShownOverlay) {
  build_overlay();
  const auto before = screen_pixel_at(1700, 100);
  toast();
  ASSERT_TRUE(native()->visible);
  // Without this check the pixel comparison could pass simply because the overlay lies elsewhere.
  ASSERT_TRUE(native()->rect.contains({1700, 100}));
  EXPECT_EQ(screen_pixel_at(1700, 100), before);
}

TEST_F(Controller, AMonitorThatCannotBeReadGivesTheDefaultWorkArea) {
  build_overlay();
  // The bottom right corner makes the position depend on both far edges of the work area. The
  // expected rectangle follows from a 1920 by 1040 area unscaled: right 1920 - 20, bottom 1040 -
  // 20, then 348 and 456 back.
  overlay->config.with([](settings::OverlayConfig& c) { c.corner = settings::OverlayCorner::BottomRight; });
  platform::sim::inject_failure("GetMonitorInfoW", static_cast<std::int32_t>(0x80004005));
  toast();
  EXPECT_EQ(native()->rect, (Rect{1552, 564, 1900, 1020}));
}

TEST_F(Controller, PreviewDismissAndTheStateRecordAsThePagesCallThem) {
  build_overlay();
  EXPECT_EQ(value_of(call("trigger_overlay_preview")), nullptr);
  EXPECT_EQ(overlay->detected_game.get(), "Roblox");
  EXPECT_TRUE(overlay_shown());
  // A name of only white space counts as no name and gets the same default as the call without
  // arguments.
  EXPECT_EQ(value_of(call("trigger_overlay_preview", {{"gameName", " \t"}})), nullptr);
  EXPECT_EQ(overlay->detected_game.get(), "Roblox");
  const auto emitted = app->emitted_events();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "overlay-state");
  // Compared as raw text because parsing would lose the key order; only the start is checked, up
  // to the Discord part.
  EXPECT_TRUE(emitted.back().payload.starts_with(
      R"({"visible":true,"interactive":true,"detected_game":"Roblox","hotkeys":{"toggle_overlay":"Alt+F9"},)"
      R"("replay_status":{"running":false},"discord":{)"))
      << emitted.back().payload;
  EXPECT_EQ(value_of(call("get_overlay_state"))["interactive"], true);
  EXPECT_EQ(value_of(call("dismiss_overlay")), nullptr);
  // Dismissing an overlay that is already hidden is not an error.
  EXPECT_EQ(value_of(call("dismiss_overlay")), nullptr);
  EXPECT_EQ(events("overlay-state").back()["visible"], false);
  EXPECT_FALSE(overlay_shown());
}

TEST_F(Controller, WithoutTheWindowAShowOnlyRecordsTheGameAndAHideStillSendsTheState) {
  toast("Rust");
  EXPECT_EQ(overlay->detected_game.get(), "Rust");
  EXPECT_FALSE(overlay->visible.load());
  EXPECT_TRUE(events("overlay-state").empty());
  // Hiding sends the state even with no window to hide, whereas the show above sent nothing.
  hide_overlay(*overlay, *app);
  EXPECT_EQ(events("overlay-state").size(), 1u);
}

TEST_F(Controller, SettingsCommandsSendTheNewState) {
  auto hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  auto state =
      replay::new_instant_replay_state(replay::engine_context(*app), {hook, std::make_shared<runtime::ManualClock>()});
  app->manage(state);
  // Both toggles get the same chord, Alt+F9, and the command still succeeds.
  const json chord = {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F9"}};
  const json settings = {{"clip_bindings", json::array()}, {"toggle_recording", chord}, {"toggle_overlay", chord}};
  const auto hotkeys = call("update_hotkey_settings", {{"settings", settings}});
  EXPECT_EQ(value_of(hotkeys), nullptr) << error_of(hotkeys);
  // The counts here and below show that each command sends exactly one state record, though no
  // overlay window was built.
  EXPECT_EQ(events("overlay-state").size(), 1u);
  EXPECT_EQ(value_of(call("update_discord_config", {{"config", {{"enabled", false}, {"client_id", "42"}}}})), nullptr);
  EXPECT_EQ(discord.manager->config->get().client_id, "42");
  EXPECT_EQ(events("overlay-state").size(), 2u);
  EXPECT_EQ(events("overlay-state").back()["discord"].is_object(), true);
  hook->remove();
}

TEST_F(Controller, ChangesOfTheDiscordLinkSendTheState) {
  app->manage(discord.manager);
  // Applied directly rather than by a command, this sends no record: the single one counted below
  // comes from the disconnect.
  discord::apply_discord_config(*discord.manager, test::signed_in_config());
  EXPECT_EQ(value_of(call("disconnect_discord"))["oauth_connected"], false);
  const auto sent = events("overlay-state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["discord"]["oauth_connected"], false);
  // A sync sends a record even when it leaves the link inactive.
  EXPECT_EQ(value_of(call("sync_discord_ipc"))["rpc_active"], false);
  EXPECT_EQ(events("overlay-state").size(), 2u);
}

}  // namespace
}  // namespace orvex::overlay
