// The editor's composited render in WebKitGTK on an Xvfb display of the test's own: what
// its media recorder takes (printed: for each format whether it is claimed, whether a
// recorder over a canvas and a sound starts, and the sizes of the chunks it delivers), and
// a 9:16 project with a text layer at rate 2, from a 3 s clip of the clips folder, rendered
// through the export dialog. Where the engine has its own (WebCodecs) encoders, which the render
// then uses, or GStreamer has autovideoflip (the element WebKit's video encoder is built around)
// the file must read in ffprobe as 720 x 1280, about 1.5 s, with
// sound that is not silent; where it lacks it (GStreamer 1.22, Debian 12) every recording
// with video comes out empty, and the render must fail with a toast naming the element
// rather than save a file. Needs GStreamer's plugins-bad and plugins-ugly
// (scripts/install-deps). Scripts run in the page through the desktop host's test hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBooted = "return document.readyState === 'complete' && typeof state === 'object';";
// The recorder's formats and whether one over a canvas stream with a sound track starts, and
// the engine's own encoders' configurations (null without WebCodecs).
constexpr const char* kEngine = R"js(
  window.smokeEngine = null;
  (async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const types = ED_EXP_FORMATS.map((f) => f.type).concat([""]);
  const c = document.createElement("canvas");
  c.width = 160; c.height = 90;
  document.body.appendChild(c);
  const g = c.getContext("2d");
  const ac = new AudioContext();
  const osc = ac.createOscillator();
  const dest = ac.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  const facts = {};
  for (const t of types) {
    const fact = {claimed: !t || MediaRecorder.isTypeSupported(t)};
    const stream = c.captureStream(30);
    stream.addTrack(dest.stream.getAudioTracks()[0].clone());
    try {
      const chunks = [];
      const r = t ? new MediaRecorder(stream, {mimeType: t}) : new MediaRecorder(stream);
      r.ondataavailable = (e) => chunks.push(e.data.size);
      const stopped = new Promise((res) => r.addEventListener("stop", res, {once: true}));
      r.start(200);
      for (let i = 0; i < 30; i++) { g.fillStyle = "hsl(" + i * 12 + ",80%,50%)"; g.fillRect(0, 0, 160, 90); await sleep(33); }
      r.stop();
      await Promise.race([stopped, sleep(5000)]);
      fact.mime = r.mimeType;
      fact.chunks = chunks;
    } catch (e) {
      fact.error = e.name + ": " + e.message;
    }
    stream.getTracks().forEach((k) => k.stop());
    facts[t || "default"] = fact;
  }
  c.remove();
  // The engine's own encoders, which the render uses instead of the recorder where it has them.
  facts.encoders = await edEncConfigs(720, 1280, ED_EXP_VIDEO_BPS, ED_EXP_FPS);
  window.smokeEngine = facts;
  })().catch((e) => { window.smokeEngine = {error: String(e)}; });
  return true;)js";
constexpr const char* kOpen = R"(
  const clip = state.clips.find((c) => c.file_name === "Three.mp4");
  if (!clip) return false;
  switchTab("editor");
  openClipInEditorWorkspace(clip);
  return true;)";
constexpr const char* kLoaded = "return !!(state.edClip && state.edDuration > 2.9 && state.edProject);";
constexpr const char* kExport = R"(
  const p = state.edProject;
  p.aspect = "9:16";
  p.speed.rate = 2;
  p.trimIn = 0;
  p.trimOut = 3;
  p.textLayers = [{id: "txt_smoke", text: "GG", start: 0, end: 3, x: 50, y: 20, fontSize: 40, color: "#ffffff",
    bgColor: "#ff00ff", bgOpacity: 100, bgRadius: 0, anim: "none", shadow: false}];
  document.getElementById("ed-export-btn").click();
  document.getElementById("ed-exp-name").value = "Smoke Render";
  if (document.getElementById("ed-exp-mode").value !== "render") return "mode " + document.getElementById("ed-exp-mode").value;
  document.getElementById("ed-exp-start").click();
  return "started";)";
// The stage video's rate changes from here on, and its last 40 events with the page's time, the
// video's, its ready state, whether it is paused and seeking, and the render's display-frame
// steps so far (kStageLog), which a failed render shows. Besides its events, a change of the
// ready state, of seeking or of whether the render's frame loop runs is noted ("state") when the
// page next looks, every 100 ms: a paused video's ready state changes without an event.
constexpr const char* kWatchStage = R"(
  const video = document.getElementById("ed-video");
  window.smokeRateChanges = 0;
  video.addEventListener("ratechange", () => window.smokeRateChanges++);
  const render = () => (state.edExport && state.edExport.render) || null;
  window.smokeVideoNow = (what) => [what, Math.round(performance.now()), video.currentTime, video.readyState, video.paused,
    video.seeking, render() ? render().steps : null];
  window.smokeVideoLog = [];
  const note = (entry) => {
    window.smokeVideoLog.push(entry);
    window.smokeVideoLog.splice(0, window.smokeVideoLog.length - 40);
  };
  for (const type of ["play", "playing", "pause", "waiting", "stalled", "seeking", "seeked", "ratechange", "error"])
    video.addEventListener(type, () => note(window.smokeVideoNow(type)));
  let seen = "";
  setInterval(() => {
    const r = render();
    const now = [video.readyState, video.seeking, video.paused, !!(r && r.live), !!(r && r.open)].join();
    if (now !== seen) note(window.smokeVideoNow("state"));
    seen = now;
  }, 100);
  return true;)";
constexpr const char* kStageLog = "return window.smokeVideoLog.concat([window.smokeVideoNow('now')]);";
// The render's end: its path, or the error toast it showed; a page loaded anew (its web process
// ended, the project with it) says so. What a render kept of its frames is said before its file
// is saved, and the render goes on.
constexpr const char* kDone = R"(
  if (!state.edProject) return {error: "the page was loaded anew: its web process ended during the render"};
  if (state.edProject.exportedPath) return {path: state.edProject.exportedPath};
  const err = Array.from(document.querySelectorAll("#toast-area .toast.err")).map((t) => t.textContent)
    .filter((text) => !text.startsWith("The render kept "));
  return err.length ? {error: err.join(" | ")} : false;)";

class ExportInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    display_ = XvfbDisplay::start(1920, 1080);
    ASSERT_TRUE(display_);
    fs::create_directories(dir_);
    env_ = gtk_host_env(display_->env(), dir_, hook_);
    env_.insert(quiet_desktop(dir_ / "desktop.json"));
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<XvfbDisplay> display_;
  const fs::path dir_ = fs::temp_directory_path() / ("orvex-export-smoke-" + std::to_string(::getpid()));
  const fs::path hook_ = dir_ / "hook.sock";
  std::map<std::string, std::string> env_;
};

TEST_F(ExportInWebKit, ANineBySixteenRenderWithTextAtRateTwoIsAFileFfprobeReads) {
  const auto folder = dir_ / "home" / "Videos" / "RirovadUrezovo";
  fs::create_directories(folder);
  auto made = run_command({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (folder / "Three.mp4").string()},
                          {.timeout = 60s});
  ASSERT_TRUE(made && made->ok()) << "ffmpeg (with libx264) makes the clip";
  env_["USERPROFILE"] = (dir_ / "home").string();
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  ASSERT_EQ(wait_script(hook_, "return (state.clips || []).length;", 1), Json({{"ok", 1}})) << app.out();

  run_script(hook_, kEngine);
  Json engine;
  EXPECT_TRUE(eventually([&] {
    engine = run_script(hook_, "return window.smokeEngine;");
    return engine.contains("ok") && !engine["ok"].is_null();
  }, 150s, 500ms)) << engine.dump() << "\n" << app.out();
  std::cout << "WebKitGTK media recorder: " << engine.dump() << "\n";
  auto flip = run_command({"gst-inspect-1.0", "autovideoflip"}, {.timeout = 30s});
  const bool own_encoders = engine.contains("ok") && engine["ok"].is_object() && engine["ok"].contains("encoders") &&
                            !engine["ok"]["encoders"].is_null();
  const bool encodes_video = own_encoders || (flip && flip->ok());

  ASSERT_EQ(run_script(hook_, kOpen), Json({{"ok", true}})) << app.out();
  ASSERT_EQ(wait_script(hook_, kLoaded, true), Json({{"ok", true}})) << app.out();
  // Each change of a video's rate is a flushing seek of WebKitGTK's media pipeline: changed on every
  // display frame of a render, those seeks crashed the web process (about one render in six here).
  ASSERT_EQ(run_script(hook_, kWatchStage), Json({{"ok", true}})) << app.out();
  ASSERT_EQ(run_script(hook_, kExport), Json({{"ok", "started"}})) << app.out();
  Json done;
  ASSERT_TRUE(eventually([&] {
    done = run_script(hook_, kDone);
    return done.contains("ok") && done["ok"].is_object();
  }, 150s, 250ms)) << done.dump() << "\nthe stage video's last events [event, page ms, video s, ready state, paused, seeking, render's steps]: "
                   << run_script(hook_, kStageLog).dump() << "\n" << app.out();
  if (!encodes_video) {
    ASSERT_TRUE(done["ok"].contains("error")) << "a render that cannot hold video must fail: " << done.dump();
    const std::string error = done["ok"]["error"];
    // On a loaded machine the stage video can stand still first, which ends the render with
    // its own clear error; an empty recording must name the missing element.
    if (error.find("The render stalled") == std::string::npos) {
      EXPECT_NE(error.find("empty recording"), std::string::npos) << error;
      EXPECT_NE(error.find("autovideoflip"), std::string::npos) << error;
    }
    GTEST_SKIP() << "GStreamer has no autovideoflip (plugins-good 1.24 or newer), so WebKitGTK's recorder "
                    "cannot encode video; the render failed as it should: " << error;
  }
  ASSERT_TRUE(done["ok"].contains("path"))
      << "the render failed: " << done.dump() << "\n" << engine.dump()
      << "\nthe stage video's last events [event, page ms, video s, ready state, paused, seeking, render's steps]: "
      << run_script(hook_, kStageLog).dump();
  EXPECT_LE(run_script(hook_, "return window.smokeRateChanges;")["ok"].get<int>(), 1)
      << "the stage video's rate is set once, for the render's speed";
  const std::string path = done["ok"]["path"];

  auto probed = run_command({"ffprobe", "-v", "error", "-show_entries",
                             "format=duration:stream=codec_type,codec_name,width,height", "-of", "json", path},
                            {.timeout = 30s});
  ASSERT_TRUE(probed && probed->ok()) << path;
  const Json facts = Json::parse(probed->out);
  std::cout << "WebKitGTK render: " << path << " " << facts.dump() << "\n";
  bool audio = false;
  for (const auto& s : facts["streams"]) {
    if (s["codec_type"] == "audio") audio = true;
    if (s["codec_type"] != "video") continue;
    EXPECT_EQ(s["width"], 720);
    EXPECT_EQ(s["height"], 1280);
  }
  EXPECT_TRUE(audio) << facts.dump();
  // The clip's 440 Hz tone, through the editor's sound graph: far above silence.
  auto volume = run_command({"ffmpeg", "-v", "info", "-nostdin", "-i", path, "-vn", "-af", "volumedetect", "-f", "null",
                             "-"}, {.timeout = 60s});
  ASSERT_TRUE(volume && volume->ok()) << path;
  const auto mean = volume->err.find("mean_volume: ");
  ASSERT_NE(mean, std::string::npos) << volume->err;
  EXPECT_GT(std::stod(volume->err.substr(mean + 13)), -50.0) << volume->err;
  if (facts["format"].contains("duration")) {
    const double secs = std::stod(facts["format"]["duration"].get<std::string>());
    EXPECT_GT(secs, 1.1);
    EXPECT_LT(secs, 2.2);
  }
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
}

}  // namespace
}  // namespace orvex::test
