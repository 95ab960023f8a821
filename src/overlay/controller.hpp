#pragma once
// The overlay's managed state ("overlay"), one for the whole run, and what it does: it
// places the window "overlay" in a corner of the game's monitor, shows it on top without
// taking the focus and without appearing in captures, switches it between a click-through
// toast and an interactive panel, hides toasts after their time, and sends the pages the
// "overlay-state" record.
//
// Threads: shows and hides come from the UI thread (commands) and from timer threads (the
// watcher, the hotkey task, the auto-hides). The flags are atomics, `generation` an atomic
// counter; the settings and the game name are copied in and out under their locks, and no
// lock is held across a window call or an emit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "discord/manager.hpp"
#include "framework/app.hpp"
#include "overlay/engine_link.hpp"
#include "overlay/timers.hpp"
#include "platform/windows.hpp"
#include "replay/engine/state.hpp"
#include "runtime/guarded.hpp"
#include "settings/discord_config.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"

namespace orvex::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kOverlayStateEvent = "overlay-state";

struct OverlayController {
  OverlayController(std::shared_ptr<discord::DiscordManager> discord, std::shared_ptr<EngineLink> engine,
                    std::shared_ptr<Timers> timers)
      : discord(std::move(discord)), engine(std::move(engine)), timers(std::move(timers)) {}

  const std::shared_ptr<discord::DiscordManager> discord;
  const std::shared_ptr<EngineLink> engine;
  const std::shared_ptr<Timers> timers;
  runtime::SharedGuarded<settings::OverlayConfig> config;  // on, auto-arm, top right, 6 s
  runtime::SharedGuarded<std::string> detected_game{"Desktop"};
  std::atomic<std::uint64_t> generation{0};  // advanced by every show
  std::atomic<bool> visible{false};
  std::atomic<bool> interactive{false};
  // The overlay's window on the desktop the games run on; null until the watcher built it.
  runtime::Guarded<platform::WindowHandle> native{platform::kNullWindow};
};

using OverlayPtr = std::shared_ptr<OverlayController>;

OverlayPtr new_overlay_controller(std::shared_ptr<discord::DiscordManager> discord,
                                  std::shared_ptr<EngineLink> engine, std::shared_ptr<Timers> timers);

// Places and shows the overlay over the game window's monitor (the primary one without a
// window) and sends the state; a toast (not interactive) hides itself after its time.
void show_overlay(const OverlayPtr& overlay, framework::App& app, std::optional<platform::WindowHandle> game_window,
                  std::optional<std::string> game_name, bool interactive);
// Clears the flags, hides the window (when there is one) and sends the state.
void hide_overlay(OverlayController& overlay, framework::App& app);
// After `seconds`, hides the toast of show `generation` unless a newer show or a panel came.
void auto_hide_overlay(const OverlayPtr& overlay, framework::App& app, std::uint64_t seconds,
                       std::uint64_t generation);
// The hotkey's toggle: hides an open panel, else opens the panel over the front window.
void toggle_overlay(const OverlayPtr& overlay, framework::App& app);

// Capture exclusion and the non-activating tool-window styles, on the desktop window.
void apply_overlay_window_styles(platform::WindowHandle native);
// Click-through (mouse passes to the game) or not, on the desktop window.
void set_native_click_through(platform::WindowHandle native, bool on);

nlohmann::ordered_json build_overlay_state(OverlayController& overlay);
void emit_overlay_state(OverlayController& overlay, framework::App& app);

// Command bodies.
nlohmann::ordered_json get_overlay_state(OverlayPtr overlay);
void trigger_overlay_preview(framework::App* app, OverlayPtr overlay, std::optional<std::string> game_name);
void dismiss_overlay(framework::App* app, OverlayPtr overlay);
void commit_discord_config(framework::App* app, OverlayPtr overlay, settings::DiscordConfig config);
// The body of `update_hotkey_settings`: the engine stores the settings for the hotkey
// listener, and the overlay, which shows the hotkeys, gets the new state.
void commit_hotkey_settings(framework::App* app, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            OverlayPtr overlay, settings::HotkeySettings settings);

}  // namespace orvex::overlay
