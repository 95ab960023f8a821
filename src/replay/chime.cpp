#include "replay/chime.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/sound.hpp"

namespace orvex::replay {
namespace {

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint32_t kSamples = 8880;
constexpr std::uint32_t kDataBytes = kSamples * 2;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

void put_header(std::vector<std::uint8_t>& out) {
  put_tag(out, "RIFF");
  put_u32(out, 36 + kDataBytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);               // format chunk size
  put_u16(out, 1);                // PCM
  put_u16(out, 1);                // mono
  put_u32(out, kSampleRate);      // samples per second
  put_u32(out, kSampleRate * 2);  // bytes per second
  put_u16(out, 2);                // block alignment
  put_u16(out, 16);               // bits per sample
  put_tag(out, "data");
  put_u32(out, kDataBytes);
}

// Two tones (659.25 and 1318.5 Hz), then two more (987.77 and 1975.5 Hz) 52 ms later, each
// with a 4 ms linear attack and an exponential decay; single-precision throughout.
std::int16_t chime_sample(std::uint32_t n) {
  const float t = static_cast<float>(n) / static_cast<float>(kSampleRate);
  const float s1 = (0.75f * std::sin(4142.19f * t) + 0.25f * std::sin(8284.38f * t)) * std::exp(-28.0f * t) *
                   std::min(1.0f, t / 0.004f);
  float s2 = 0.0f;
  if (t >= 0.052f) {
    const float u = t - 0.052f;
    s2 = (0.8f * std::sin(6206.3423f * u) + 0.2f * std::sin(12412.433f * u)) * std::exp(-22.0f * u) *
         std::min(1.0f, std::max(0.0f, u / 0.004f));
  }
  const float v = std::clamp((s1 + s2) * 0.22f, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

std::vector<std::uint8_t> synthesize_chime_wav() {
  std::vector<std::uint8_t> out;
  out.reserve(44 + kDataBytes);
  put_header(out);
  for (std::uint32_t n = 0; n < kSamples; ++n) put_u16(out, static_cast<std::uint16_t>(chime_sample(n)));
  return out;
}

const std::vector<std::uint8_t>& clip_chime_wav() {
  // A function-local static is built by exactly one caller; the others wait for it.
  static const std::vector<std::uint8_t> chime = synthesize_chime_wav();
  return chime;
}

void play_clip_chime() {
  (void)platform::play_sound(clip_chime_wav(), platform::SND_ASYNC | platform::SND_NODEFAULT | platform::SND_MEMORY);
}

}  // namespace orvex::replay
