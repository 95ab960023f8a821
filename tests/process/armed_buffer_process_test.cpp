// A buffer the overlay arms by itself before "main" has pushed its settings, in the real
// binary on the built-in desktop (one 1920x1080 monitor, a game in front), driven with curl
// through the http host: the pages' first push, made as the page makes it once the buffer
// holds some seconds, keeps what the buffer holds when it leaves the encoder as it runs and
// starts the buffer again when it does not; and the clip profile pushed in one run is the
// one the next run arms with, read back from a saved clip by ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "process/harness.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// What "main" pushes from empty storage (Native, 60 fps, 20 Mbps, 120 s, the primary
// monitor, the default folder), with `changes` on top.
json clip_profile(const json& changes = json::object()) {
  json profile = {{"resolution", "Native"},      {"framerate", "Fps60"},
                  {"bitrate_mbps", 20},          {"buffer_duration_secs", 120},
                  {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
                  {"output_directory", nullptr}};
  profile.update(changes);
  return profile;
}

json answer(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  return json::parse(response.body, nullptr, false);
}

double buffered_secs(AppProcess& app) {
  return answer(app.invoke("get_replay_status")).value("buffered_duration_secs", 0.0);
}

// A process whose per-user data folder (where the pushed clip profile is kept) is `data`.
AppProcess::Options with_data_folder(const fs::path& data) {
  return {.args = {"--skip-update"}, .env = {{"LOCALAPPDATA", data.string()}}};
}

fs::path kept_profile_file(const fs::path& data) { return data / "Tarnwick" / "clip_profile.json"; }

// The seconds the buffer held just before the pages' first push, and once it has taken the
// pushed clip profile over (the log line the take-over ends with).
struct AroundPush {
  double before = 0, after = 0;
};

constexpr double kBufferedBeforePush = 10.0;
constexpr std::string_view kTakenOver = "the running buffer took over the pages' clip profile";

void push_first_profile(AppProcess& app, const json& clip, AroundPush& seen) {
  // The encoder starts late on a loaded machine: the wait is for the buffered seconds.
  ASSERT_TRUE(eventually([&] { return buffered_secs(app) >= kBufferedBeforePush; }, 120s, 200ms))
      << app.invoke("get_replay_status").body;
  seen.before = buffered_secs(app);
  json record = clip;
  record["bitrate_mbps"] = 25;
  record["buffer_duration_secs"] = 180;
  ASSERT_EQ(answer(app.invoke("update_profile_configs", {{"clipConfig", clip}, {"recordConfig", record}})), nullptr);
  ASSERT_TRUE(eventually([&] { return app.out().find(kTakenOver) != std::string::npos; }, 60s, 100ms)) << app.out();
  seen.after = buffered_secs(app);
}

TEST(ArmedBuffer, ThePagesFirstPushKeepsWhatItHoldsUnlessTheEncoderMustChange) {
  TempDir data("orvex-armed-buffer");
  const struct {
    const char* label;
    json pushed;
    bool kept;
  } cases[] = {
      {"the pages' default profile: Native on the 1080p monitor", clip_profile(), true},
      {"a saved profile matching the running one", clip_profile({{"resolution", "P1080"}, {"buffer_duration_secs", 60}}),
       true},
      {"a saved resolution that differs", clip_profile({{"resolution", "P720"}}), false},
  };
  fs::path last_data;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    last_data = data.path / std::to_string(i);
    AppProcess app(with_data_folder(last_data));
    AroundPush seen;
    push_first_profile(app, c.pushed, seen);
    if (HasFatalFailure()) return;
    std::printf("%s: %.1f s buffered before the first push, %.1f s after\n", c.label, seen.before, seen.after);
    if (c.kept) {
      EXPECT_GE(seen.after, seen.before);
    } else {
      EXPECT_LT(seen.after, seen.before / 2);
    }
    // Kept for the next run (written whole under another name, then renamed).
    EXPECT_TRUE(eventually([&] { return fs::exists(kept_profile_file(last_data)); }));
  }

  // The program started again with the last run's 720p profile kept, its pages not opened
  // yet: the buffer arms with that profile (a clip saved before they push is 720p), and
  // their first push of it keeps what it holds.
  AppProcess again(with_data_folder(last_data));
  ASSERT_TRUE(again.wait_buffered(2)) << again.invoke("get_replay_status").body;
  const auto clip = answer(again.invoke("save_instant_replay"));
  ASSERT_TRUE(clip.is_string()) << clip;
  auto probed = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height,r_frame_rate", "-of", "json", clip.get<std::string>()},
                            {.timeout = 30s});
  ASSERT_TRUE(probed && probed->ok()) << (probed ? probed->err : probed.error());
  const auto stream = json::parse(probed->out)["streams"][0];
  EXPECT_EQ(stream["width"], 1280) << stream;
  EXPECT_EQ(stream["height"], 720) << stream;
  EXPECT_EQ(stream["r_frame_rate"], "60/1") << stream;
  AroundPush seen;
  push_first_profile(again, cases[2].pushed, seen);
  if (HasFatalFailure()) return;
  std::printf("restarted with the 720p profile kept: %.1f s buffered before the first push, %.1f s after\n",
              seen.before, seen.after);
  EXPECT_GE(seen.after, seen.before);
}

}  // namespace
}  // namespace orvex::test
