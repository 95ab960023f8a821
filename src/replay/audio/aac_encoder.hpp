#pragma once
// The mixer's AAC encoder: the AAC encoder transform set up for 48 kHz stereo 16-bit PCM
// in and raw AAC LC out at one of the four bitrates, fed one 1024-frame period at a time.
// Owned and used by the mixer thread only.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_aac.hpp"
#include "replay/ring_buffer/media_units.hpp"

namespace orvex::replay::audio {

inline constexpr std::uint32_t kAacFrameSamples = 1024;
inline constexpr std::size_t kPeriodValues = 2 * kAacFrameSamples;  // interleaved stereo
inline constexpr std::int64_t kAacFrameDuration100ns = 213'333;

// The AAC bitrate in bits per second for the settings' `bitrate_kbps`.
std::uint32_t aac_bitrate_for(std::uint32_t bitrate_kbps);

// Microseconds from the engine's epoch to the start of 1024-frame period `frame_index`.
constexpr std::uint64_t period_pts_us(std::uint64_t frame_index) { return frame_index * 1'024'000'000ull / 48'000; }

class AacEncoder {
 public:
  // Fails with the creation step's text ("AAC SetOutputType: {}", ...).
  static std::expected<AacEncoder, std::string> create(std::uint32_t bitrate_bps);

  AacEncoder(AacEncoder&&) noexcept = default;
  AacEncoder& operator=(AacEncoder&&) noexcept;
  // Sends end-of-stream (its error ignored) and releases the transform; frames still
  // inside are not collected.
  ~AacEncoder();

  std::uint32_t bitrate() const { return bitrate_; }
  // Encodes one period stamped `pts_us` and appends what the transform gives back, in
  // order, each stamped with the time of the period it decodes to (a frame without a time:
  // `pts_us`); a frame timed before the epoch is left out. On an error no chunk is appended
  // and the text says which call failed.
  std::expected<void, std::string> encode(std::span<const std::int16_t, kPeriodValues> pcm, std::uint64_t pts_us,
                                          std::vector<AudioChunk>& out);

 private:
  AacEncoder() = default;
  void drop() noexcept;

  std::unique_ptr<platform::mf::AacTransform> transform_;
  std::uint32_t output_buffer_size_ = 4096;
  std::uint32_t bitrate_ = 0;
};

}  // namespace orvex::replay::audio
