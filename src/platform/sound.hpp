#pragma once
// Playing a short sound from memory (PlaySoundW with SND_MEMORY): the sound is a whole
// WAV file image; with SND_ASYNC the call returns at once.
//
// Here nothing is played: each sound is recorded, and written as a WAV file into the
// folder named by ORVEX_SOUND_DIR when that variable is set.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace orvex::platform {

inline constexpr std::uint32_t SND_ASYNC = 0x0001;
inline constexpr std::uint32_t SND_NODEFAULT = 0x0002;
inline constexpr std::uint32_t SND_MEMORY = 0x0004;

// True when the sound was started.
bool play_sound(std::span<const std::uint8_t> wav, std::uint32_t flags);

struct PlayedSound {
  std::size_t bytes = 0;
  std::uint32_t flags = 0;
  std::optional<std::filesystem::path> file;  // where it was written, when it was
};

// The sounds played so far, oldest first (the latest kMaxPlayedSounds).
std::vector<PlayedSound> played_sounds();
inline constexpr std::size_t kMaxPlayedSounds = 256;

}  // namespace orvex::platform
