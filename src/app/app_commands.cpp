/*
 * Thin command bodies over the parts that do the work: the sound switch is one relaxed atomic, a
 * link is opened by an awaited task, and the overlay settings are read and replaced whole through
 * the controller's config.
 */
#include "app/app_commands.hpp"

#include <algorithm>

#include "app/open_url.hpp"
#include "replay/chime.hpp"

namespace orvex::app {

void set_clip_sound_enabled(bool enabled) { CLIP_SOUND_ENABLED.store(enabled, std::memory_order_relaxed); }

bool get_clip_sound_enabled() { return CLIP_SOUND_ENABLED.load(std::memory_order_relaxed); }

void test_clip_sound() { replay::play_clip_chime(); }

runtime::Task<std::expected<void, std::string>> open_external_url(framework::App* app, std::string url) {
  auto opened = co_await open_url_async(app->runtime(), std::move(url));
  co_return opened;
}

std::string updater_get_version() { return std::string(kVersion); }

nlohmann::ordered_json get_overlay_config(std::shared_ptr<overlay::OverlayController> overlay) {
  return settings::overlay_config_json(overlay->config.get());
}

void update_overlay_config(std::shared_ptr<overlay::OverlayController> overlay, settings::OverlayConfig config) {
  // Out-of-range times are corrected, not refused: 0 is stored as 3 and 60 as 20.
  config.toast_duration_secs = std::clamp<std::uint64_t>(config.toast_duration_secs, 3, 20);
  overlay->config.set(config);
}

}  // namespace orvex::app
