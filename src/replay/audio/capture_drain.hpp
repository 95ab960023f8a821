#pragma once
// Turning a capture stream's packets into the mixer's format: decode the first two
// channels (mono doubled) from float, 16- or 32-bit integer samples, resample linearly to
// 48 kHz with the position carried from packet to packet, and append to the source's
// queue. Used by every capture thread on its own stream; no shared state but the queue.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "replay/audio/sample_queue.hpp"

namespace orvex::replay::audio {

inline constexpr std::uint32_t kMixRate = 48'000;

struct CaptureFormat {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = kMixRate;
  std::uint16_t bits_per_sample = 32;
  bool is_float = true;
};

// The stream's format as the mixer reads it (rates below 8 kHz count as 8 kHz).
CaptureFormat capture_format_of(const platform::audio::WaveFormat& mix);

// Linear interpolation to 48 kHz of interleaved stereo. Positions are exact fractions of
// an input frame, and the last frame of a packet starts the next one, so a stream of any
// rate keeps its length and its waveform across packet borders.
class StereoResampler {
 public:
  explicit StereoResampler(std::uint32_t rate) : rate_(rate) {}
  // Appends the output frames for `stereo` (one left/right pair per input frame).
  void process(std::span<const float> stereo, std::vector<float>& out);

 private:
  std::uint32_t rate_;
  std::uint64_t pos_ = 0;  // in 1/48000 of an input frame, from the carried frame
  float last_l_ = 0, last_r_ = 0;
  bool primed_ = false;
};

// One open stream's draining state, made when the stream opens.
struct StreamDecoder {
  explicit StreamDecoder(CaptureFormat f) : format(f), resampler(f.sample_rate) { scratch.reserve(4096); }
  CaptureFormat format;
  StereoResampler resampler;
  std::vector<float> stereo;   // the packet decoded, before resampling
  std::vector<float> scratch;  // what goes into the queue
};

// Decodes one packet's frames into interleaved stereo; an unsupported width gives nothing.
void decode_packet(const std::uint8_t* data, std::uint32_t frames, const CaptureFormat& format, bool silent,
                   std::vector<float>& stereo);

// The position on the run's timeline (48 kHz frames since `epoch`) of a packet of `frames`
// captured at `capture_time`; a packet without a time is taken as just captured.
std::int64_t packet_position(std::optional<std::chrono::nanoseconds> capture_time, std::uint32_t frames,
                             std::uint32_t sample_rate, std::chrono::steady_clock::time_point epoch);

// Drains the waiting packets into `queue` (at most 64 in one call; the rest wait for the
// next poll), each at its position on the timeline that starts at `epoch`. Errors:
// "GetNextPacketSize: {}", "GetBuffer: {}", "ReleaseBuffer: {}" with the system's text.
std::expected<void, std::string> drain_capture_packets(platform::audio::CaptureClient& client, StreamDecoder& decoder,
                                                       SampleQueue& queue, std::chrono::steady_clock::time_point epoch);

}  // namespace orvex::replay::audio
