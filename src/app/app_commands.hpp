#pragma once
// The application core's small commands: the clip-sound setting and its check, opening
// links, the version, and the overlay settings.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "overlay/controller.hpp"
#include "runtime/task.hpp"
#include "settings/overlay_config.hpp"

namespace orvex::app {

// Whether a saved clip plays the chime. Process-wide, on at start, not persisted;
// nothing else is synchronised through it.
inline std::atomic<bool> CLIP_SOUND_ENABLED{true};

inline constexpr std::string_view kVersion = "0.2.1";

void set_clip_sound_enabled(bool enabled);
bool get_clip_sound_enabled();
// Plays the chime whatever the clip-sound setting says.
void test_clip_sound();
runtime::Task<std::expected<void, std::string>> open_external_url(framework::App* app, std::string url);
std::string updater_get_version();
nlohmann::ordered_json get_overlay_config(std::shared_ptr<overlay::OverlayController> overlay);
// Stores the settings with the toast time clamped to 3..20 s.
void update_overlay_config(std::shared_ptr<overlay::OverlayController> overlay, settings::OverlayConfig config);

}  // namespace orvex::app
