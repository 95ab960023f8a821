#pragma once
// The overlay's own game tables: image names that are never a game, and the known games
// with their display names, searched in order. Separate from the engine's tables.
// Constant; read from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvex::overlay {

struct OverlayGame {
  std::string_view image;  // lower-case image file name
  std::string_view name;   // display name
  // A word the lower-cased window title must hold, for a host program that runs more than
  // games (the Java runtime); empty: any title.
  std::string_view title_word = {};
};

extern const std::span<const std::string_view> IGNORED_PROCESSES;
extern const std::span<const OverlayGame> OVERLAY_GAME_TABLE;

// The first row whose image name equals `image`, whole or as a stem without ".exe" ("cs2"
// for "cs2.exe"), and whose title word, if any, is in `lower_title`. Never a part of a name:
// "encoder.exe" is not "cod.exe".
std::optional<std::string> known_overlay_game(std::string_view image, std::string_view lower_title);

}  // namespace orvex::overlay
