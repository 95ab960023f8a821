#pragma once
// Test hooks of the sound stand-in: the sounds played so far. Thread-safe.
#include "platform/sim/sim_only.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/sound.hpp"

namespace orvex::platform::sim {

struct PlayedSound {
  std::size_t bytes = 0;
  std::uint32_t flags = 0;
  std::optional<std::filesystem::path> file;  // where it was written, when it was
};

// The sounds played so far, oldest first (the latest kMaxPlayedSounds).
std::vector<PlayedSound> played_sounds();
inline constexpr std::size_t kMaxPlayedSounds = 256;

}  // namespace orvex::platform::sim
