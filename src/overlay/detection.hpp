#pragma once
// The overlay's game test: whether the front window is a game and what it is called, from
// its title, its program's image name and whether it covers its monitor. Keeps no state;
// any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "settings/replay_config.hpp"

namespace orvex::overlay {

// The game's name, or none. A window whose title holds the title of a window capture target
// is that game; else the image name decides (never a game when ignored, the table's name
// when known); else a window covering its whole monitor is a game named by its title.
// A window without a title is never a game.
std::optional<std::string> detect_game(platform::WindowHandle window, std::uint32_t pid,
                                       const settings::CaptureTarget& target);

}  // namespace orvex::overlay
