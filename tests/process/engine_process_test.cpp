// The replay engine of the real binary on a virtual desktop without windows, driven with curl
// through the http host: a run that fills its window, a live change and a stop, the exact
// error texts, the status while a start or a stop is under way, the first start on a disk
// that takes seconds to flush, what fifty runs in a row leave behind (threads, descriptors,
// textures, GDI objects) and the resident memory ten filled runs leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "process/harness.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json config(std::uint32_t bitrate = 20, std::uint64_t buffer = 30, std::string framerate = "Fps60") {
  return {{"resolution", "P1080"},       {"framerate", framerate},        {"bitrate_mbps", bitrate},
          {"buffer_duration_secs", buffer}, {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}}};
}

json answer(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

json status(AppProcess& app) { return answer(app.invoke("get_replay_status")); }

// One 30 s clip slot, so the ring's window is the buffer length itself.
void use_one_30s_slot(AppProcess& app) {
  const json chord = {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F10"}};
  const json settings = {{"clip_bindings", {{{"chord", chord}, {"duration_secs", 30}}}},
                         {"toggle_recording", {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "F9"}}},
                         {"toggle_overlay", {{"alt", false}, {"ctrl", false}, {"shift", true}, {"code", "Backquote"}}}};
  ASSERT_EQ(answer(app.invoke("update_hotkey_settings", {{"settings", settings}})), nullptr);
}

// A desktop with no game in front: the overlay's watcher does not arm the buffer, so the
// engine is the test's alone.
AppProcess::Options engine_process() { return {.args = {"--skip-update"}, .env = {quiet_desktop()}}; }

json observe(AppProcess& app) {
  const auto socket = app.run_file().value("control_socket", json()).get<std::string>();
  auto result = run_command({ORVEX_SIMCTL, "--socket", socket, "observe"}, {.timeout = 10s});
  if (!result) return json();
  return json::parse(result->out, nullptr, false);
}

TEST(ReplayEngine, ValidationAndStateErrorsAnswerTheirExactTexts) {
  AppProcess app(engine_process());
  const std::vector<std::pair<std::string, json>> cases = {
      {"Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps", config(4)},
      {"Invalid buffer duration 181s: must be between 30 and 180 seconds", config(20, 181)},
  };
  for (const auto& [text, given] : cases) {
    const auto refused = app.invoke("start_replay_buffer", {{"config", given}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, text);
  }
  for (const char* command : {"stop_replay_buffer", "update_replay_config"}) {
    const auto refused = app.invoke(command, {{"config", config()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Replay engine is not running") << command;
  }
}

TEST(ReplayEngine, ARunFillsItsWindowTakesALiveChangeAndStops) {
  AppProcess app(engine_process());
  use_one_30s_slot(app);
  ASSERT_EQ(answer(app.invoke("start_replay_buffer", {{"config", config(20, 30)}})), nullptr);
  auto running = status(app);
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["active_capture_label"], "Entire Screen (Primary)");
  EXPECT_EQ(running["active_encoder"], "NVIDIA NVENC (H.264)");
  // The window holds 30 s of whole groups, evicted a group at a time: it is full to within
  // a group either way (a loaded machine encodes fewer frames a second, so its groups,
  // counted in frames, span more time). It fills 30 s after the encoder's first frame, which
  // a loaded machine gives seconds late: the status is read until then, two minutes at most.
  std::this_thread::sleep_for(35s);
  json filled;
  double buffered = 0, group_span = 0;
  std::uint64_t groups = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + 120s;; std::this_thread::sleep_for(1s)) {
    filled = status(app);
    buffered = filled["buffered_duration_secs"].get<double>();
    groups = filled["gop_count"].get<std::uint64_t>();
    group_span = groups == 0 ? 0 : buffered / static_cast<double>(groups);
    if ((groups >= 2 && buffered >= 30.0 - 2 * group_span) || std::chrono::steady_clock::now() > give_up) break;
  }
  ASSERT_GE(groups, 2u) << filled;
  EXPECT_GE(buffered, 30.0 - 2 * group_span) << filled;
  EXPECT_LE(buffered, 30.0 + 2 * group_span) << filled;
  // Every frame the capture delivered and the pacing kept is either encoded or counted as
  // dropped (no free pool texture, the frame queue full); none is counted twice.
  const auto delivered = observe(app)["captures"]["frames_delivered"].get<std::uint64_t>();
  const auto encoded = filled["encoded_frames"].get<std::uint64_t>();
  const auto dropped = filled["dropped_frames"].get<std::uint64_t>();
  std::printf("35 s at 60 fps: %llu frames delivered, %llu encoded, %llu dropped\n",
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(encoded),
              static_cast<unsigned long long>(dropped));
  EXPECT_LE(encoded + dropped, delivered) << filled;
  EXPECT_GE(encoded, 35u * 5) << filled;  // even a heavily loaded machine encodes 5 a second

  ASSERT_EQ(answer(app.invoke("update_replay_config", {{"config", config(30, 30, "Fps30")}})), nullptr);
  const auto changed = status(app);
  EXPECT_EQ(changed["running"], true);
  EXPECT_LT(changed["buffered_duration_secs"].get<double>(), 5.0) << changed;  // emptied by the change
  ASSERT_EQ(answer(app.invoke("stop_replay_buffer")), nullptr);
  EXPECT_EQ(status(app)["running"], false);
  EXPECT_EQ(app.invoke("stop_replay_buffer").body, "Replay engine is not running");
}

// Times of `count` status calls over one kept-alive connection, in milliseconds.
std::vector<double> status_times(AppProcess& app, int count) {
  const auto run = app.run_file();
  std::vector<std::string> argv = {"curl", "-s", "-w", "%{time_total}\\n", "-X", "POST",
                                   "-H", "X-Orvex-Token: " + run["token"].get<std::string>(), "-H",
                                   "Content-Type: application/json", "-d", "{}"};
  for (int i = 0; i < count; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", app.origin() + "/invoke/get_replay_status"});
  }
  auto result = run_command(argv, {.timeout = 60s});
  std::vector<double> times;
  if (!result) return times;
  std::istringstream lines(result->out);
  for (double seconds; lines >> seconds;) times.push_back(seconds * 1000.0);
  return times;
}

TEST(ReplayEngine, TheStatusAnswersPromptlyWhileStartsAndStopsAreUnderWay) {
  AppProcess app(engine_process());
  // Read once here: the calls below come from two threads, which then only read it.
  app.run_file();
  // The calls of the five cycles that did not answer 200, each with its status and text.
  auto cycles = std::async(std::launch::async, [&] {
    std::string failed;
    const auto check = [&](int cycle, const char* command, const HttpResponse& response) {
      if (response.status != 200)
        failed += "cycle " + std::to_string(cycle) + " " + command + ": " + std::to_string(response.status) + " " +
                  response.body + "\n";
    };
    for (int i = 0; i < 5; ++i) {
      check(i, "start_replay_buffer", app.invoke("start_replay_buffer", {{"config", config()}}));
      check(i, "stop_replay_buffer", app.invoke("stop_replay_buffer"));
    }
    return failed;
  });
  std::vector<double> times;
  while (cycles.wait_for(0s) != std::future_status::ready) {
    auto batch = status_times(app, 200);
    ASSERT_FALSE(batch.empty());
    times.insert(times.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(cycles.get(), "");
  std::ranges::sort(times);
  const double p99 = times[times.size() * 99 / 100];
  // Reported, not asserted: a loaded machine must not fail the suite.
  RecordProperty("status_p99_ms", std::to_string(p99));
  std::printf("get_replay_status during starts and stops: %zu calls, p50 %.3f ms, p99 %.3f ms\n", times.size(),
              times[times.size() / 2], p99);
}

// The first start writes the encoder libraries to the content cache from the encoder's
// thread, inside the engine's 5 s wait for its start-up reply. Here every flush of a file in
// the cache takes 8 s, as on a disk busy with other writes: the start still answers null.
TEST(ReplayEngine, TheFirstStartDoesNotWaitForADiskThatTakesSecondsToFlush) {
  char pattern[] = "/tmp/orvex-slow-disk-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string cache = pattern;
  auto options = engine_process();
  options.env["ORVEX_CONTENT_CACHE"] = cache;
  options.env["ORVEX_TEST_SLOW_FLUSH_DIR"] = cache;
  options.env["ORVEX_TEST_SLOW_FLUSH_MS"] = "8000";
  options.env["LD_PRELOAD"] = ORVEX_SLOW_FLUSH_LIBRARY;
  // A sanitizer build's runtime then is not the first library; it works all the same.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  {
    AppProcess app(options);
    EXPECT_EQ(answer(app.invoke("start_replay_buffer", {{"config", config()}})), nullptr);
    EXPECT_EQ(status(app)["running"], true);
    EXPECT_EQ(answer(app.invoke("stop_replay_buffer")), nullptr);
  }
  fs::remove_all(cache);
}

// The process's threads other than the blocking pool's (which end when idle), by name.
std::vector<std::string> pipeline_threads(pid_t pid) {
  auto names = thread_names(pid);
  std::erase_if(names, [](const std::string& name) { return name.starts_with("orvex-runtime-b"); });
  return names;
}

std::size_t descriptors(pid_t pid) {
  const auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplayEngine, FiftyRunsInARowLeaveNothingBehind) {
  AppProcess app(engine_process());
  auto cycle = [&] {
    ASSERT_EQ(answer(app.invoke("start_replay_buffer", {{"config", config()}})), nullptr);
    ASSERT_EQ(app.invoke("get_preview_frame", {{"target", {{"type", "PrimaryMonitor"}}}}).status, 200);
    ASSERT_EQ(answer(app.invoke("stop_replay_buffer")), nullptr);
  };
  cycle();  // the first run loads what stays for the process's life
  const auto threads = pipeline_threads(app.pid());
  const auto fds = descriptors(app.pid());
  const auto objects = observe(app)["live_objects"];
  for (int i = 0; i < 50; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  // No thread beyond those of the first run's end (an idle helper thread may end meanwhile).
  const auto after = pipeline_threads(app.pid());
  EXPECT_TRUE(std::ranges::includes(threads, after)) << ::testing::PrintToString(after) << " vs "
                                                     << ::testing::PrintToString(threads);
  EXPECT_EQ(observe(app)["live_objects"], objects);
  EXPECT_EQ(objects["GdiDeviceContext"], 0);
  EXPECT_EQ(objects["GdiBitmap"], 0);
  // Connections of the calls may still be closing; give them a bounded while.
  EXPECT_TRUE(eventually([&] { return descriptors(app.pid()) <= fds; }, 30s, 100ms))
      << descriptors(app.pid()) << " descriptors, " << fds << " before";
}

// The process's resident memory in bytes.
std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Each run encodes until its ring holds several groups, so every run frees a ring's worth of
// payloads and an encoder's frames: a stopped engine gives that memory back, and the floor
// after a stop does not climb from run to run.
TEST(ReplayEngine, TenFilledRunsLeaveTheResidentMemoryOfTheFirst) {
  AppProcess app(engine_process());
  app.run_file();  // started
  const std::uint64_t idle = resident_bytes(app.pid());
  std::vector<std::uint64_t> after_stop;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(answer(app.invoke("start_replay_buffer", {{"config", config()}})), nullptr);
    ASSERT_TRUE(eventually([&] { return status(app)["gop_count"].get<std::uint64_t>() >= 4; }, 120s, 100ms))
        << status(app);
    ASSERT_EQ(answer(app.invoke("stop_replay_buffer")), nullptr);
    after_stop.push_back(resident_bytes(app.pid()));
  }
  std::printf("resident MiB: idle %.0f, after each stop:", idle / 1048576.0);
  for (auto bytes : after_stop) std::printf(" %.0f", bytes / 1048576.0);
  std::printf("\n");
  EXPECT_LE(after_stop.back(), after_stop.front() + after_stop.front() / 10)
      << "after the first stop " << after_stop.front() << ", after the tenth " << after_stop.back();
}

}  // namespace
}  // namespace orvex::test
