#include "app/app_commands.hpp"

namespace orvex::app {

void set_clip_sound_enabled(bool enabled) { CLIP_SOUND_ENABLED.store(enabled, std::memory_order_relaxed); }

bool get_clip_sound_enabled() { return CLIP_SOUND_ENABLED.load(std::memory_order_relaxed); }

std::string updater_get_version() { return std::string(kVersion); }

}  // namespace orvex::app
