#pragma once
// The clip chime: a 185 ms two-note sound played when a clip is saved and by the sound
// check. Built once per process and played from memory.
#include <cstdint>
#include <vector>

namespace orvex::replay {

// A complete RIFF WAVE file image: 16-bit PCM, mono, 48 kHz, 8880 samples (17,804 bytes).
std::vector<std::uint8_t> synthesize_chime_wav();

// CLIP_CHIME_WAV: the chime, built on first use (exactly once, also when asked
// concurrently) and kept for the life of the process.
const std::vector<std::uint8_t>& clip_chime_wav();

// Plays the chime asynchronously, without a default sound; its result is not looked at.
void play_clip_chime();

}  // namespace orvex::replay
