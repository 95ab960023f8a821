#pragma once
// The fixed tables of game detection: image file names that are never a game, and the
// known games with their display names, searched in order.
#include <span>
#include <string_view>

namespace orvex::replay::capture {

struct KnownGame {
  std::string_view image;  // lower-case image file name
  std::string_view name;   // display name
};

extern const std::span<const std::string_view> NON_GAME_PROCESSES;
extern const std::span<const KnownGame> KNOWN_GAMES;

}  // namespace orvex::replay::capture
