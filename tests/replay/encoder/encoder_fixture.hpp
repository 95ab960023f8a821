#pragma once
// What the GPU back-end tests share: a fresh content cache for the carried driver
// libraries, the virtual desktop's adapters, moving test pictures, the elementary stream
// the units make, and ffprobe / ffmpeg as the judges of that stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/d3d11_support.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "replay/encoder/hardware_encoder.hpp"
#include "support/command.hpp"

namespace orvex::test {

inline constexpr std::uint32_t kNvidia = 0x10DE;
inline constexpr std::uint32_t kAmd = 0x1002;

// The desktop's GPU adapters, by PCI vendor.
inline void set_adapters(std::initializer_list<std::uint32_t> vendors) {
  auto state = platform::sim::default_desktop();
  state.adapters.clear();
  for (auto v : vendors) {
    platform::sim::Adapter a;
    a.vendor = v == kNvidia ? platform::sim::GpuVendor::Nvidia : platform::sim::GpuVendor::Amd;
    a.vendor_id = v;
    a.name = v == kNvidia ? "NVIDIA GeForce RTX 3070" : "AMD Radeon RX 6800";
    state.adapters.push_back(a);
  }
  platform::sim::desktop().reset(state);
}

// A process-wide content cache under a fresh temporary folder (set before the first load).
class ContentCacheEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-enc-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    setenv("ORVEX_CONTENT_CACHE", (root_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static const std::filesystem::path& root() { return root_; }

 private:
  static inline std::filesystem::path root_;
};

// A BGRA picture that changes with `index`: a moving gradient with a square on it.
inline void paint_frame(d3d11::Texture2D& texture, std::uint32_t index) {
  const auto m = texture.memory();
  const auto& d = texture.desc();
  for (std::uint32_t y = 0; y < d.height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(m.data + std::size_t{y} * m.row_pitch);
    for (std::uint32_t x = 0; x < d.width; ++x) {
      const bool square = ((x + index * 8) % d.width) < d.width / 4 && y > d.height / 3 && y < d.height * 2 / 3;
      row[4 * x + 0] = static_cast<std::uint8_t>(x + index * 3);
      row[4 * x + 1] = static_cast<std::uint8_t>(y);
      row[4 * x + 2] = square ? 240 : static_cast<std::uint8_t>(index * 5);
      row[4 * x + 3] = 255;
    }
  }
}

inline d3d11::Ref<d3d11::Texture2D> frame_texture(d3d11::Device& device, std::uint32_t w, std::uint32_t h,
                                                  std::uint32_t index) {
  auto texture = device.create_texture_2d(texture_desc(w, h));
  EXPECT_TRUE(texture && *texture);
  paint_frame(**texture, index);
  return std::move(*texture);
}

// The Annex B elementary stream of the units, the headers before each key frame.
struct ElementaryStream {
  std::vector<std::uint8_t> bytes;
  std::optional<replay::CodecHeaders> headers;
  int units = 0;

  void add(const replay::encoder::EncodedFrame& frame) {
    if (frame.headers) headers = frame.headers;
    add(frame.unit);
  }
  // A unit of the stream whose headers are set already.
  void add(const replay::EncodedVideoUnit& unit) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    if (unit.is_keyframe && headers) {
      for (const auto* set : {&headers->sps, &headers->pps}) {
        bytes.insert(bytes.end(), kStart, kStart + 4);
        bytes.insert(bytes.end(), set->begin(), set->end());
      }
    }
    const auto& data = *unit.data;
    for (std::size_t at = 0; at + 4 <= data.size();) {
      const std::size_t n = (std::size_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      bytes.insert(bytes.end(), kStart, kStart + 4);
      bytes.insert(bytes.end(), data.begin() + at + 4, data.begin() + at + 4 + n);
      at += 4 + n;
    }
    ++units;
  }
  std::filesystem::path write(const std::string& name) const {
    auto path = ContentCacheEnvironment::root() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
};

struct StreamFacts {
  std::string codec, profile;
  int width = 0, height = 0;
  std::vector<int> key_frames;  // indices of the key frames
  int frames = 0;
};

// What ffprobe reads from an H.264 elementary stream.
inline StreamFacts probe(const std::filesystem::path& file) {
  auto r = run_command({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,profile,width,height:frame=key_frame", "-of", "json", file.string()});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error());
  StreamFacts facts;
  if (!r || !r->ok()) return facts;
  const auto j = nlohmann::json::parse(r->out);
  const auto& s = j.at("streams").at(0);
  facts.codec = s.value("codec_name", "");
  facts.profile = s.value("profile", "");
  facts.width = s.value("width", 0);
  facts.height = s.value("height", 0);
  for (const auto& f : j.value("frames", nlohmann::json::array())) {
    if (f.value("key_frame", 0) == 1) facts.key_frames.push_back(facts.frames);
    ++facts.frames;
  }
  return facts;
}

// What ffmpeg complains about while decoding the whole stream (nothing for a good one).
inline std::string decode_errors(const std::filesystem::path& file) {
  auto r = run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", file.string(), "-f", "null", "-"});
  if (!r) return r.error();
  return r->err + (r->ok() ? "" : " (exit code)");
}

}  // namespace orvex::test
