#pragma once
// Playing a short sound from memory (PlaySoundW with SND_MEMORY): the sound is a whole
// WAV file image; with SND_ASYNC the call returns at once.
//
// Here nothing is played: each sound is recorded (platform/sim/sound_sim.hpp), and written
// as a WAV file into the folder named by ORVEX_SOUND_DIR when that variable is set.
#include <cstdint>
#include <span>

namespace orvex::platform {

inline constexpr std::uint32_t SND_ASYNC = 0x0001;
inline constexpr std::uint32_t SND_NODEFAULT = 0x0002;
inline constexpr std::uint32_t SND_MEMORY = 0x0004;

// True when the sound was started.
bool play_sound(std::span<const std::uint8_t> wav, std::uint32_t flags);

}  // namespace orvex::platform
