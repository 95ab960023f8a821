#pragma once
// Whether a window is a game, and what the game is called. Used to choose the window of
// the "active game" capture target, by the active-game follower, the preview still and
// the Discord presence. Keeps no state; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.hpp"

namespace orvex::replay::capture {

// The game's display name, or none when the window is not a game. A window is a game when
// it is a restored, capturable top-level window of another process, with a title, not
// from a known non-game program, at least 320 x 240, and either from a known game (its
// table name) or covering at least 95 % of its monitor both ways. A full-screen window
// of an unknown program is named after its program ("MyGame" for MyGame.exe, "Game"
// when the program cannot be read), never by its title.
std::optional<std::string> detect_game_window(platform::WindowHandle window);

struct GameWindow {
  platform::WindowHandle window{};
  std::string name;
};

// The first capturable top-level window (in enumeration order) that is a game.
std::optional<GameWindow> find_game_window();

// The lower-case file name of the process's executable ("cs2.exe"), or none.
std::optional<std::string> get_process_image_name(std::uint32_t pid);

// A visible top-level window of another process that can be captured: its client area
// can be read, it is no child window and no tool window.
bool is_capturable_window(platform::WindowHandle window);

// The capturable top-level windows in enumeration order; none when enumeration fails.
std::optional<std::vector<platform::WindowHandle>> capturable_windows();

}  // namespace orvex::replay::capture
