/*
 * Drives the overlay through two window handles, the framework's window and the native one, which
 * are kept in step on each show and hide. A show picks the monitor, sets styles and click-through,
 * places both windows, and only then sets the flags, advances the generation and sends the state.
 * A toast also leaves a timer carrying its generation, which hides it only if no later show has
 * happened. The command bodies at the end change something first and emit afterwards, because the
 * state record is built afresh from the controller, the engine and Discord at each emit.
 */
#include "overlay/controller.hpp"

#include <algorithm>

#include "discord/link.hpp"
#include "overlay/placement.hpp"
#include "settings/text.hpp"

namespace orvex::overlay {

namespace p = orvex::platform;
using framework::WindowRequest;
namespace request = framework::request;

namespace {

constexpr std::uint64_t kMinToastSecs = 3;
constexpr std::uint64_t kMaxToastSecs = 20;

// Both forms are kept because the native window is placed in device pixels, while the framework's
// takes logical ones, got by dividing by `scale`.
struct Placement {
  p::Rect device;       // on the desktop, device pixels
  double scale = 1.0;   // device pixels per logical pixel
};

Placement place_on_monitor(std::optional<p::WindowHandle> game_window, settings::OverlayCorner corner) {
  // No window (or the null one) gives the primary monitor, as does a window on no monitor.
  const auto monitor =
      p::monitor_from_window(game_window.value_or(p::kNullWindow), p::MonitorFallback::MONITOR_DEFAULTTOPRIMARY);
  const auto info = p::monitor_info(monitor);
  // Without monitor information the base DPI goes with the fallback work area, which makes the
  // scale 1; a failed DPI query alone keeps the real work area.
  const auto dpi = info ? p::monitor_dpi(monitor).value_or(kBaseDpi) : kBaseDpi;
  const auto rect = overlay_rect(info ? info->work : kFallbackWorkArea, dpi, corner);
  return {rect, static_cast<double>(dpi) / kBaseDpi};
}

// Shows the framework's window at the same place, in its logical pixels.
void show_framework_window(const framework::Window& window, const Placement& placement) {
  (void)window.request(request::SetSize{kOverlayWidth, kOverlayHeight});
  (void)window.request(request::SetPosition{placement.device.left / placement.scale,
                                            placement.device.top / placement.scale});
  (void)window.show();
}

void place_and_show(const framework::Window& window, p::WindowHandle native, const Placement& placement) {
  // Until the native window exists only the framework's window is shown. The native call raises
  // and shows the window in one step without activating it, so the game keeps the focus.
  if (native != p::kNullWindow) {
    (void)p::set_window_pos(native, p::HWND_TOPMOST, placement.device, p::SWP_NOACTIVATE | p::SWP_SHOWWINDOW);
  }
  show_framework_window(window, placement);
}

}  // namespace

OverlayPtr new_overlay_controller(std::shared_ptr<discord::DiscordManager> discord,
                                  std::shared_ptr<EngineLink> engine, std::shared_ptr<Timers> timers) {
  return std::make_shared<OverlayController>(std::move(discord), std::move(engine), std::move(timers));
}

void apply_overlay_window_styles(p::WindowHandle native) {
  if (native == p::kNullWindow) return;
  (void)p::set_window_display_affinity(native, p::WDA_EXCLUDEFROMCAPTURE);
  (void)p::set_window_ex_style(native, p::window_ex_style(native) | p::WS_EX_NOACTIVATE | p::WS_EX_TOOLWINDOW);
}

// Only these two bits change; the style is read first so that the bits set by
// `apply_overlay_window_styles` survive each switch.
void set_native_click_through(p::WindowHandle native, bool on) {
  if (native == p::kNullWindow) return;
  constexpr std::uint32_t bits = p::WS_EX_TRANSPARENT | p::WS_EX_LAYERED;
  const auto style = p::window_ex_style(native);
  (void)p::set_window_ex_style(native, on ? style | bits : style & ~bits);
}

void show_overlay(const OverlayPtr& overlay, framework::App& app, std::optional<p::WindowHandle> game_window,
                  std::optional<std::string> game_name, bool interactive) {
  // A missing or blank name keeps the last game. The name is stored even when there is no window
  // and the show stops below.
  if (game_name && !settings::is_blank(*game_name)) overlay->detected_game.set(*game_name);
  auto window = app.get_window(std::string(kOverlayLabel));
  if (!window) return;
  const auto native = overlay->native.get();
  apply_overlay_window_styles(native);
  const auto config = overlay->config.get();
  const auto placement = place_on_monitor(game_window, config.corner);
  (void)window->request(request::SetIgnoreCursorEvents{!interactive});
  // Click-through is set on both windows, before either is shown, so a toast does not take the
  // mouse for a moment.
  set_native_click_through(native, !interactive);
  place_and_show(*window, native, placement);
  // The flags must be set before the emit below, which reads them into the record.
  overlay->visible.store(true);
  overlay->interactive.store(interactive);
  // `fetch_add` answers the old value, so adding 1 gives this show's own number. If a toast is
  // show 5 and another show makes the counter 6, the timer of 5 finds a mismatch and does nothing.
  // Panels advance it too.
  const auto generation = overlay->generation.fetch_add(1) + 1;
  emit_overlay_state(*overlay, app);
  if (!interactive) {
    // A configured 0 becomes 3 seconds and 60 becomes 20, while 6 stays 6.
    auto seconds = std::clamp(config.toast_duration_secs, kMinToastSecs, kMaxToastSecs);
    auto_hide_overlay(overlay, app, seconds, generation);
  }
}

void hide_overlay(OverlayController& overlay, framework::App& app) {
  // The flags are cleared and the state is sent even without a window. The generation is left
  // alone, so a toast's pending timer may hide again and send the state once more.
  overlay.visible.store(false);
  overlay.interactive.store(false);
  if (auto window = app.get_window(std::string(kOverlayLabel))) {
    const auto native = overlay.native.get();
    (void)window->request(request::SetIgnoreCursorEvents{true});
    set_native_click_through(native, true);
    if (native != p::kNullWindow) (void)p::show_window(native, p::ShowCommand::SW_HIDE);
    (void)window->hide();
  }
  emit_overlay_state(overlay, app);
}

void auto_hide_overlay(const OverlayPtr& overlay, framework::App& app, std::uint64_t seconds,
                       std::uint64_t generation) {
  // The captured shared pointer keeps the controller alive until the timer runs; `app` is captured
  // as a bare pointer and must outlive the pending timers.
  overlay->timers->after(std::chrono::seconds(seconds), [overlay, app = &app, generation] {
    if (overlay->generation.load() == generation && !overlay->interactive.load()) hide_overlay(*overlay, *app);
  });
}

void toggle_overlay(const OverlayPtr& overlay, framework::App& app) {
  // A visible toast is not hidden by the hotkey: it is shown again as a panel, and the new
  // generation cancels its timer.
  if (overlay->visible.load() && overlay->interactive.load()) return hide_overlay(*overlay, app);
  const auto front = p::foreground_window();
  show_overlay(overlay, app, front == p::kNullWindow ? std::nullopt : std::optional(front), std::nullopt, true);
}

nlohmann::ordered_json build_overlay_state(OverlayController& overlay) {
  // One copy of the name serves both the Discord status and the record, so the two agree even if
  // another thread changes the game meanwhile.
  const auto game = overlay.detected_game.get();
  // The engine status and the Discord status are built one after the other: the engine's
  // lock is released before any Discord lock is taken.
  auto replay_status = overlay.engine->status();
  auto hotkeys = overlay.engine->hotkeys();
  auto discord_status = discord::build_discord_status(*overlay.discord, game);
  nlohmann::ordered_json state;
  // The flags are read one by one, so a show or hide on another thread can fall between them; that
  // call sends its own record afterwards.
  state["visible"] = overlay.visible.load();
  state["interactive"] = overlay.interactive.load();
  state["detected_game"] = game;
  state["hotkeys"] = std::move(hotkeys);
  state["replay_status"] = std::move(replay_status);
  state["discord"] = std::move(discord_status);
  return state;
}

void emit_overlay_state(OverlayController& overlay, framework::App& app) {
  const auto state = build_overlay_state(overlay);
  // Invalid UTF-8, as a game's name might hold, is replaced in the output; the default handler
  // would throw instead.
  app.emit_text(std::string(kOverlayStateEvent),
                framework::JsonText{state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

nlohmann::ordered_json get_overlay_state(OverlayPtr overlay) { return build_overlay_state(*overlay); }

// A preview opens as a panel on the primary monitor, so it has no timer and stays until it is
// hidden. Its name also replaces the detected game and remains after the preview.
void trigger_overlay_preview(framework::App* app, OverlayPtr overlay, std::optional<std::string> game_name) {
  show_overlay(overlay, *app, std::nullopt, game_name.value_or("Roblox"), true);
}

void dismiss_overlay(framework::App* app, OverlayPtr overlay) { hide_overlay(*overlay, *app); }

// Applied before the emit, so the record's Discord part is built from the new settings.
void commit_discord_config(framework::App* app, OverlayPtr overlay, settings::DiscordConfig config) {
  discord::apply_discord_config(*overlay->discord, std::move(config));
  emit_overlay_state(*overlay, *app);
}

void commit_hotkey_settings(framework::App* app, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            OverlayPtr overlay, settings::HotkeySettings settings) {
  replay::apply_hotkey_settings(*state, std::move(settings));
  emit_overlay_state(*overlay, *app);
}

}  // namespace orvex::overlay
