// Sound and picture of the real binary's files line up after the engine changes settings: the
// virtual desktop plays a click at every 0.7 s of its clock while its monitor shows frames
// that carry their sequence numbers, and the control socket tells when each frame was
// captured and when the engine took it. A recording (which switches the encoder to the record profile) and the clip saved
// after it (the clip profile restored) are decoded with ffmpeg: each click must be heard
// where the pictures put that moment, within what the file can show (below).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "platform/sim/test_pattern.hpp"
#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kClickPeriodUs = 700'000;
constexpr std::int64_t kAacFrameUs = 21'333;
constexpr std::int64_t kVideoFrameUs = 16'667;  // at 60 frames a second
constexpr int kScaledWidth = 320, kScaledHeight = 180;

json profile(const std::string& resolution, const fs::path& folder) {
  return {{"resolution", resolution},       {"framerate", "Fps60"},
          {"bitrate_mbps", 10},             {"buffer_duration_secs", 30},
          {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
          {"output_directory", folder.string()}};
}

// One changing monitor and no window (no game for the overlay's watcher to arm the buffer
// for); the speakers play the click, the microphone is silent.
AppProcess::Options clicking_desktop() {
  const json desktop = {
      {"monitors", {{{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                     {"primary", true},
                     {"content", "changing"}}}},
      {"adapters", {{{"vendor", "nvidia"}}}},
      {"audio_endpoints",
       {{{"id", "{0.0.0.00000000}.{speakers}"},
         {"name", "Speakers"},
         {"flow", "render"},
         {"default", true},
         {"signal", {{"kind", "click"}, {"period", kClickPeriodUs / 1e6}, {"level", 0.8}}}},
        {{"id", "{0.0.1.00000000}.{mic}"}, {"name", "Microphone"}, {"flow", "capture"}, {"default", true}}}}};
  const auto file = fs::temp_directory_path() / ("orvex-av-sync-desktop-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << desktop.dump();
  return {.args = {"--skip-update"}, .env = {{"ORVEX_SIM_DESKTOP", file.string()}}};
}

json answer(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

// The time (µs on the desktop's clock) the engine took each picture from the capture, by the
// sequence it carries: the engine stamps a picture when it takes it, so this is the moment
// its time in the file stands for, however late a loaded machine ran the engine's thread
// after the capture. A sequence seen twice (a capture started again) keeps its latest time,
// the one the newest file holds.
std::map<std::uint32_t, std::int64_t> capture_times(AppProcess& app) {
  const auto socket = app.run_file().value("control_socket", json()).get<std::string>();
  auto answered = run_command({ORVEX_SIMCTL, "--socket", socket, "captured_frames"}, {.timeout = 10s});
  EXPECT_TRUE(answered && answered->ok());
  std::map<std::uint32_t, std::int64_t> times;
  if (!answered) return times;
  const auto answer = json::parse(answered->out);
  for (const auto& f : answer["frames"])
    if (f["taken_us"].is_number())
      times[static_cast<std::uint32_t>(f["sequence"].get<std::uint64_t>() & 0xFFFFFF)] = f["taken_us"].get<std::int64_t>();
  return times;
}

std::string run_ok(const std::vector<std::string>& argv) {
  auto result = run_command(argv, {.timeout = 120s});
  EXPECT_TRUE(result && result->ok()) << argv.back() << (result ? result->err : result.error());
  return result ? result->out : std::string();
}

struct DecodedFrame {
  std::int64_t file_us = 0;
  std::optional<std::int64_t> capture_us;
};

// Every picture of the file, in presentation order, with its time in the file and, where its
// strip reads, the time it was captured.
std::vector<DecodedFrame> decode_video(const fs::path& file, const std::map<std::uint32_t, std::int64_t>& captured) {
  const auto times = json::parse(run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=pts_time", "-of", "json", file.string()}))["frames"];
  const std::string pixels =
      run_ok({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
              "scale=" + std::to_string(kScaledWidth) + ":" + std::to_string(kScaledHeight), "-f", "rawvideo",
              "-pix_fmt", "gray", "-"});
  const std::size_t frame_bytes = static_cast<std::size_t>(kScaledWidth) * kScaledHeight;
  std::vector<DecodedFrame> frames;
  for (std::size_t i = 0; i < times.size() && (i + 1) * frame_bytes <= pixels.size(); ++i) {
    DecodedFrame frame{.file_us = std::llround(std::stod(times[i]["pts_time"].get<std::string>()) * 1e6)};
    const auto* luma = reinterpret_cast<const std::uint8_t*>(pixels.data() + i * frame_bytes);
    if (auto sequence = platform::sim::read_test_pattern_luma(luma, kScaledWidth, kScaledWidth, kScaledHeight))
      if (auto at = captured.find(*sequence); at != captured.end()) frame.capture_us = at->second;
    frames.push_back(frame);
  }
  return frames;
}

// The file times (µs) where a click starts: a rise past half the loudest peak after 50 ms of
// quiet (which passes over the codec's pre-echo just before the burst), none in the first
// 50 ms, where a click may be cut.
std::vector<std::int64_t> click_onsets(const fs::path& file) {
  const auto streams = json::parse(run_ok({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "stream=start_time", "-of", "json", file.string()}))["streams"];
  const double start_s = std::stod(streams.at(0)["start_time"].get<std::string>());
  const std::string raw =
      run_ok({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-"});
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  float loudest = 0;
  for (float s : samples) loudest = std::max(loudest, std::fabs(s));
  std::vector<std::int64_t> onsets;
  std::size_t quiet_since = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < loudest / 2) continue;
    if (i - quiet_since >= 2'400 && i >= 2'400) onsets.push_back(std::llround(start_s * 1e6 + i * 1e6 / 48'000.0));
    quiet_since = i;
  }
  return onsets;
}

// Where the pictures put the capture clock in the file: the median of each picture's file
// time less its capture time (a frame the encoder took late would pull a mean).
std::optional<std::int64_t> capture_to_file_us(const std::vector<DecodedFrame>& frames) {
  std::vector<std::int64_t> shifts;
  for (const auto& frame : frames)
    if (frame.capture_us) shifts.push_back(frame.file_us - *frame.capture_us);
  if (shifts.empty()) return std::nullopt;
  std::ranges::nth_element(shifts, shifts.begin() + shifts.size() / 2);
  return shifts[shifts.size() / 2];
}

// Each click heard must lie where the pictures put the moment it was played, the nearest
// whole period of the capture clock (a negative offset: heard early). Both tracks start at 0
// in the file and the first AAC frame begins up to one frame after the first picture, so
// sound may lead by up to an AAC frame. The pictures are placed by the moment the engine took
// them (not by their capture, which a loaded machine's scheduling can put tens of
// milliseconds earlier), so what is left is the engine's own handling: one video frame
// either way.
void expect_in_sync(const fs::path& file, const std::map<std::uint32_t, std::int64_t>& captured) {
  SCOPED_TRACE(file.filename().string());
  const auto frames = decode_video(file, captured);
  const auto shift = capture_to_file_us(frames);
  ASSERT_TRUE(shift) << frames.size() << " frames decoded, none with a known capture time";
  std::vector<std::int64_t> offsets;
  for (std::int64_t heard : click_onsets(file)) {
    const std::int64_t heard_at_capture = heard - *shift;
    const std::int64_t played = (heard_at_capture + kClickPeriodUs / 2) / kClickPeriodUs * kClickPeriodUs;
    offsets.push_back(heard_at_capture - played);
  }
  ASSERT_GE(offsets.size(), 2u) << "too few clicks heard";
  std::cout << file.filename().string() << ": clicks heard off their frames by (us):";
  for (auto offset : offsets) std::cout << ' ' << offset;
  std::cout << std::endl;
  for (auto offset : offsets) {
    EXPECT_GT(offset, -(kAacFrameUs + kVideoFrameUs)) << "click heard " << -offset << " us early";
    EXPECT_LT(offset, kVideoFrameUs) << "click heard " << offset << " us late";
  }
}

TEST(AvSync, ARecordingAndTheClipAfterItHearEachClickWithItsFrame) {
  AppProcess app(clicking_desktop());
  const fs::path clips = app.sandbox() / "clips";
  ASSERT_EQ(answer(app.invoke("start_replay_buffer", {{"config", profile("P720", clips)}})), nullptr);
  std::this_thread::sleep_for(2s);
  // The record profile is another size: the encoder is switched over while frames wait.
  ASSERT_EQ(answer(app.invoke("start_direct_recording", {{"config", profile("P1080", clips)}})), nullptr);
  std::this_thread::sleep_for(3s);
  const auto recording = answer(app.invoke("stop_direct_recording"));
  ASSERT_TRUE(recording.is_string());
  // Back on the clip profile, the ring starts again.
  std::this_thread::sleep_for(3s);
  const auto clip = answer(app.invoke("save_instant_replay"));
  ASSERT_TRUE(clip.is_string());
  const auto captured = capture_times(app);
  expect_in_sync(recording.get<std::string>(), captured);
  expect_in_sync(clip.get<std::string>(), captured);
}

}  // namespace
}  // namespace orvex::test
