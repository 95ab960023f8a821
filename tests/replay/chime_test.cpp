/*
 * Checks the clip chime from its bytes to its playback. The header fields and samples are read
 * straight from the synthesized wave, and the samples are compared with a second calculation of
 * the same formula in double precision. The last test checks that the wave is built once, kept at
 * one address and handed to the simulated sound player.
 */
#include "replay/chime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/sim/sound_sim.hpp"

namespace orvex::replay {
namespace {

// WAVE numbers are little-endian, so the lowest byte comes first. The top byte is widened before
// the shift, as moving it into the sign bit of an int is to be avoided.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
// The header takes 44 bytes and each mono sample two, so sample 1 starts at byte 46.
std::int16_t sample(const std::vector<std::uint8_t>& b, std::size_t n) {
  return static_cast<std::int16_t>(u16_at(b, 44 + 2 * n));
}

// 185 ms at 48,000 samples per second are 8,880 samples, or 17,760 bytes; the header makes it
// 17,804. The RIFF size leaves out its own first eight bytes, hence 17,796.
TEST(Chime, IsA185MillisecondMonoWaveOf17804Bytes) {
  const auto wav = synthesize_chime_wav();
  ASSERT_EQ(wav.size(), 17804u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 17796u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1);  // PCM
  EXPECT_EQ(u16_at(wav, 22), 1);  // mono
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  EXPECT_EQ(u32_at(wav, 28), 96000u);
  EXPECT_EQ(u16_at(wav, 32), 2);
  EXPECT_EQ(u16_at(wav, 34), 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), 17760u);
  EXPECT_EQ(sample(wav, 0), 0);
}

// The same two decaying tone pairs, computed here in double precision.
double expected_sample(int n) {
  const double t = n / 48000.0;
  const double s1 = (0.75 * std::sin(4142.19 * t) + 0.25 * std::sin(8284.38 * t)) * std::exp(-28 * t) *
                    std::min(1.0, t / 0.004);
  double s2 = 0;
  // The second pair starts at 52 ms, which is sample 2496, with its own time and its own 4 ms rise
  // from silence.
  if (t >= 0.052) {
    const double u = t - 0.052;
    s2 = (0.8 * std::sin(6206.3423 * u) + 0.2 * std::sin(12412.433 * u)) * std::exp(-22 * u) *
         std::min(1.0, u / 0.004);
  }
  return std::trunc(std::clamp((s1 + s2) * 0.22, -1.0, 1.0) * 32767);
}

TEST(Chime, SamplesFollowTheTwoTonePairs) {
  const auto wav = synthesize_chime_wav();
  // The chosen samples include the end of the first rise (192), both sides of the second pair's
  // start (2495 and 2496) and the last sample (8879). A difference of up to 3 steps is allowed for
  // rounding.
  for (int n : {1, 100, 192, 1000, 2495, 2496, 2600, 5000, 8879})
    EXPECT_NEAR(sample(wav, n), expected_sample(n), 3.0) << "sample " << n;
}

TEST(Chime, IsBuiltOnceAndPlayedFromMemoryAsynchronouslyWithoutADefaultSound) {
  const auto& first = clip_chime_wav();
  EXPECT_EQ(&first, &clip_chime_wav());
  EXPECT_EQ(first, synthesize_chime_wav());
  play_clip_chime();
  const auto played = platform::sim::played_sounds();
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back().bytes, 17804u);
  // 7 combines the flags for asynchronous play (1), no default sound (2) and a sound in memory
  // (4). Asynchronous play reads the buffer after the call returns, which is why the wave has to
  // stay alive.
  EXPECT_EQ(played.back().flags, 7u);
}

}  // namespace
}  // namespace orvex::replay
