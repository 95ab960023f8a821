#pragma once
// Small commands of the application core.
#include <atomic>
#include <string>

namespace orvex::app {

// Whether a saved clip plays the chime. Process-wide, on at start, not persisted;
// nothing else is synchronised through it.
inline std::atomic<bool> CLIP_SOUND_ENABLED{true};

inline constexpr std::string_view kVersion = "0.2.1";

void set_clip_sound_enabled(bool enabled);
bool get_clip_sound_enabled();
std::string updater_get_version();

}  // namespace orvex::app
