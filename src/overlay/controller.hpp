#pragma once
// The overlay's managed state ("overlay"), one for the whole run: the overlay settings,
// the game the overlay was last shown for, the show generation and whether the overlay
// window is shown and accepts the mouse.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "replay/state.hpp"
#include "settings/hotkeys.hpp"
#include "settings/overlay_config.hpp"
#include "runtime/guarded.hpp"

namespace orvex::overlay {

struct OverlayController {
  runtime::SharedGuarded<settings::OverlayConfig> config;  // on, auto-arm, top right, 6 s
  runtime::SharedGuarded<std::string> detected_game{"Desktop"};
  std::atomic<std::uint64_t> generation{0};  // advanced by every show
  std::atomic<bool> visible{false};
  std::atomic<bool> interactive{false};
};

std::shared_ptr<OverlayController> new_overlay_controller();

// The body of `update_hotkey_settings`: the engine stores the settings for the hotkey
// listener. The overlay shows the hotkeys, so the overlay is part of the command.
void commit_hotkey_settings(framework::App* app, std::shared_ptr<replay::RirovadUrezovOtate> state,
                            std::shared_ptr<OverlayController> overlay, settings::HotkeySettings settings);

}  // namespace orvex::overlay
