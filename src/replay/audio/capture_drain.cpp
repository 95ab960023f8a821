// Packet decoding, resampling and the drain loop every capture thread runs on its own
// stream. No state is shared but the queue (taken once per packet).
#include "replay/audio/capture_drain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace orvex::replay::audio {
namespace {

using platform::system_error_text;

// Moves captured packets from a device buffer into a source's queue as 48 kHz stereo floats. The
// drain loop takes a packet, decodes it into one reused buffer, copies or resamples it into a
// second, appends that at a timeline position worked out from the capture time, and then releases
// the packet. The decoder must stay with one stream, because its resampler carries a frame and a
// fractional position from each packet to the next.
constexpr int kMaxPacketsPerDrain = 64;

// Copies the bytes because the packet is a plain byte buffer, and reading it through a cast
// pointer would depend on alignment and break aliasing rules.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads channel `c` of frame `i` as a float in [-1, 1].
using SampleReader = float (*)(const std::uint8_t*);
// Integers are scaled by their full negative range, so 16-bit -32768 gives -1 and 16384 gives 0.5;
// floats pass through unclamped. Other widths, such as 24-bit, give null, which decode_packet
// turns into an empty result.
SampleReader reader_for(const CaptureFormat& f) {
  if (f.is_float && f.bits_per_sample == 32) return [](const std::uint8_t* p) { return load<float>(p); };
  if (!f.is_float && f.bits_per_sample == 16)
    return [](const std::uint8_t* p) { return static_cast<float>(load<std::int16_t>(p)) * (1.0f / 32768.0f); };
  if (!f.is_float && f.bits_per_sample == 32)
    return [](const std::uint8_t* p) { return static_cast<float>(load<std::int32_t>(p)) * (1.0f / 2147483648.0f); };
  return nullptr;
}

}  // namespace

CaptureFormat capture_format_of(const platform::audio::WaveFormat& mix) {
  using namespace platform::audio;
  CaptureFormat f;
  switch (mix.format_tag) {
    case WAVE_FORMAT_IEEE_FLOAT:
      f.is_float = true;
      break;
    case WAVE_FORMAT_EXTENSIBLE:
      f.is_float = mix.float_subformat;
      break;
    case WAVE_FORMAT_PCM:
      f.is_float = false;
      break;
    default:
      // With an unknown tag, 32-bit samples are taken as float and other widths as integer.
      f.is_float = mix.bits_per_sample == 32;
  }
  // The lower bound also keeps a zero rate out of the resampler, whose loop advances by the rate
  // and would never end.
  f.sample_rate = std::max<std::uint32_t>(mix.samples_per_sec, 8000);
  f.channels = mix.channels;
  f.bits_per_sample = mix.bits_per_sample;
  return f;
}

void StereoResampler::process(std::span<const float> stereo, std::vector<float>& out) {
  const std::uint64_t n = stereo.size() / 2;
  if (n == 0) return;
  // The first packet has no predecessor, so its own first frame stands in as the carried one and
  // the output starts without a jump from zero.
  if (!primed_) {
    last_l_ = stereo[0];
    last_r_ = stereo[1];
    primed_ = true;
  }
  // Frame j of the virtual run is the carried frame (j = 0) or input frame j - 1.
  auto left = [&](std::uint64_t j) { return j == 0 ? last_l_ : stereo[2 * (j - 1)]; };
  auto right = [&](std::uint64_t j) { return j == 0 ? last_r_ : stereo[2 * (j - 1) + 1]; };
  // Since the position stays below n * 48000, i0 is at most n - 1 and i0 + 1 still names an input
  // frame. At 24000 Hz, two input frames give an end of 96000 and positions 0, 24000, 48000 and
  // 72000, so four output frames.
  const std::uint64_t end = n * kMixRate;
  for (; pos_ < end; pos_ += rate_) {
    const std::uint64_t i0 = pos_ / kMixRate;
    const float f = static_cast<float>(pos_ % kMixRate) / static_cast<float>(kMixRate);
    out.push_back(left(i0) * (1 - f) + left(i0 + 1) * f);
    out.push_back(right(i0) * (1 - f) + right(i0 + 1) * f);
  }
  // The overshoot carries over, measured from this packet's last frame. At 96000 Hz with three
  // frames the loop stops at 192000, and subtracting 144000 leaves 48000, so the next packet
  // starts exactly on its first frame.
  pos_ -= end;
  last_l_ = stereo[2 * (n - 1)];
  last_r_ = stereo[2 * (n - 1) + 1];
}

void decode_packet(const std::uint8_t* data, std::uint32_t frames, const CaptureFormat& format, bool silent,
                   std::vector<float>& stereo) {
  stereo.clear();
  if (silent || data == nullptr) {
    stereo.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
    return;
  }
  const SampleReader read = reader_for(format);
  if (read == nullptr || format.channels == 0) return;
  const std::size_t width = format.bits_per_sample / 8u;
  const std::size_t block = width * format.channels;
  // Mono reads the same sample twice. With more than two channels, the block size steps over the
  // rest: six 32-bit channels have a width of 4 and a block of 24 bytes.
  const std::size_t right_offset = format.channels > 1 ? width : 0;
  stereo.reserve(static_cast<std::size_t>(frames) * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = data + i * block;
    stereo.push_back(read(frame));
    stereo.push_back(read(frame + right_offset));
  }
}

std::int64_t packet_position(std::optional<std::chrono::nanoseconds> capture_time, std::uint32_t frames,
                             std::uint32_t sample_rate, std::chrono::steady_clock::time_point epoch) {
  using namespace std::chrono;
  // Without a capture time the start is now minus the packet's length; 480 frames at 48000 Hz are
  // 10 ms. The lower bound of 1 avoids a division by zero.
  const auto length = nanoseconds(std::uint64_t{frames} * 1'000'000'000ull / std::max<std::uint32_t>(sample_rate, 1));
  const auto at = capture_time ? steady_clock::time_point(duration_cast<steady_clock::duration>(*capture_time))
                               : steady_clock::now() - duration_cast<steady_clock::duration>(length);
  const auto since_us = duration_cast<microseconds>(at - epoch).count();
  // For example, 10,000 microseconds after the epoch is frame 480. A packet captured before the
  // epoch gets a negative position.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(since_us) * kMixRate / 1e6));
}

std::expected<void, std::string> drain_capture_packets(platform::audio::CaptureClient& client, StreamDecoder& decoder,
                                                       SampleQueue& queue, std::chrono::steady_clock::time_point epoch) {
  // A device buffer holds about ten packets; the bound only keeps a thread that cannot keep
  // up with its device from draining forever without seeing its stop or its settings.
  for (int packets = 0; packets < kMaxPacketsPerDrain; ++packets) {
    auto size = client.next_packet_size();
    if (!size) return std::unexpected(fmt::format("GetNextPacketSize: {}", system_error_text(size.error())));
    if (*size == 0) return {};
    auto packet = client.get_buffer();
    if (!packet) return std::unexpected(fmt::format("GetBuffer: {}", system_error_text(packet.error())));
    if (packet->frames > 0) {
      const bool silent = (packet->flags & platform::audio::AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      decode_packet(packet->data, packet->frames, decoder.format, silent, decoder.stereo);
      decoder.scratch.clear();
      if (decoder.format.sample_rate == kMixRate) {
        decoder.scratch.insert(decoder.scratch.end(), decoder.stereo.begin(), decoder.stereo.end());
      } else {
        decoder.resampler.process(decoder.stereo, decoder.scratch);
      }
      queue.append(decoder.scratch,
                   packet_position(packet->capture_time, packet->frames, decoder.format.sample_rate, epoch));
    }
    // Packets with zero frames are released too, since a buffer must be given back before the next
    // one can be taken.
    if (auto hr = client.release_buffer(packet->frames); platform::failed(hr))
      return std::unexpected(fmt::format("ReleaseBuffer: {}", system_error_text(hr)));
  }
  return {};
}

}  // namespace orvex::replay::audio
