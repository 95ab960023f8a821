#pragma once
// Helpers for the audio tests: a virtual desktop with the test's own endpoints and
// processes on a manual clock (restored at teardown, failures cleared), ADTS framing of
// raw AAC chunks so ffmpeg and ffprobe can read them, and those tools as oracles.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/audio/audio_world.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "replay/ring_buffer/media_units.hpp"
#include "runtime/clock.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::test {

class AudioDesktop : public ::testing::Test {
 protected:
  // The desktop file's form: "processes", "windows", "audio_endpoints".
  void use_desktop(const nlohmann::json& desktop_json, bool manual_clock = true) {
    auto state = platform::sim::desktop_from_json(desktop_json);
    ASSERT_TRUE(state) << state.error();
    platform::sim::desktop().reset(*state);
    std::vector<platform::sim::AudioEndpoint> endpoints;
    for (const auto& j : desktop_json.value("audio_endpoints", nlohmann::json::array())) {
      auto e = platform::sim::audio_endpoint_from_json(j);
      ASSERT_TRUE(e) << e.error();
      endpoints.push_back(*e);
    }
    platform::sim::audio_world().reset(endpoints);
    if (manual_clock) platform::sim::desktop().set_clock(&clock_);
  }
  void TearDown() override {
    platform::sim::desktop().set_clock(nullptr);
    platform::sim::clear_failures();
    platform::sim::desktop().reset(platform::sim::default_desktop());
    platform::sim::audio_world().reset(platform::sim::default_audio_endpoints());
  }

  runtime::ManualClock clock_;
};

// A render or capture endpoint in the desktop file's form.
inline nlohmann::json endpoint_json(std::string id, std::string flow, nlohmann::json format, nlohmann::json signal,
                                    bool is_default = true) {
  return {{"id", std::move(id)}, {"name", "Test " + flow}, {"flow", flow}, {"default", is_default},
          {"format", std::move(format)}, {"signal", std::move(signal)}};
}

inline nlohmann::json sine(double frequency, double level) {
  return {{"kind", "sine"}, {"frequency", frequency}, {"level", level}};
}

// Writes the chunks as an ADTS stream (AAC LC, 48 kHz, stereo).
inline void write_adts(const std::filesystem::path& path, const std::vector<replay::AudioChunk>& chunks) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& c : chunks) {
    const std::size_t len = c.data->size() + 7;
    const unsigned char header[7] = {0xFF, 0xF1, (1 << 6) | (3 << 2) | (2 >> 2), static_cast<unsigned char>(((2 & 3) << 6) | (len >> 11)),
                                     static_cast<unsigned char>((len >> 3) & 0xFF),
                                     static_cast<unsigned char>(((len & 7) << 5) | 0x1F), 0xFC};
    out.write(reinterpret_cast<const char*>(header), 7);
    out.write(reinterpret_cast<const char*>(c.data->data()), static_cast<std::streamsize>(c.data->size()));
  }
}

// ffprobe's JSON for the file's streams.
inline nlohmann::json ffprobe_streams(const std::filesystem::path& path) {
  auto r = run_command({"ffprobe", "-v", "error", "-count_packets", "-show_streams", "-of", "json", path.string()});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error());
  if (!r) return {};
  return nlohmann::json::parse(r->out, nullptr, false).value("streams", nlohmann::json::array());
}

// ffmpeg's volumedetect mean volume in dB.
inline double mean_volume_db(const std::filesystem::path& path) {
  auto r = run_command({"ffmpeg", "-v", "info", "-nostdin", "-i", path.string(), "-af", "volumedetect", "-f", "null", "-"});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error());
  if (!r) return 0;
  const auto at = r->err.find("mean_volume: ");
  EXPECT_NE(at, std::string::npos) << r->err;
  return at == std::string::npos ? 0 : std::stod(r->err.substr(at + 13));
}

}  // namespace orvex::test
