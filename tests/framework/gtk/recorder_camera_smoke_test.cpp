// The Recorder tab's camera layer in WebKitGTK on an Xvfb display of the test's own: with
// WebKit's mock camera the host lets the application's page open it, the layer plays it
// and deleting the layer ends the track; with no camera at all the layer shows its
// standby text; a browser layer's page of another origin that asks for the camera gets
// none. Scripts run in the page through the desktop host's test hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "support/eventually.hpp"
#include "test_hook_client.hpp"
#include "web_listener.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBooted = "return document.readyState === 'complete' && typeof state === 'object';";
// One camera layer over a display layer, made the page's scene and saved as the page saves
// it; then a reload. The page saves its whole state again when its boot's answers come in (the
// capture sources), which on a busy machine can be after this script: a scene written to the
// storage alone was then overwritten with the page's own before the reload. The old page is
// marked, so the waits below see the reloaded one: the old page holds the scene at once, and a
// tab switched there was gone with it.
constexpr const char* kSeedScene = R"(
  state.sceneSources = sceneLoadSources([
    {id: "d1", type: "display_capture", name: "Screen", visible: true, locked: false, config: {monitorIndex: 0}},
    {id: "cam", type: "video_device", name: "Cam", visible: true, locked: false, config: {}}]);
  savePrefs();
  window.smokeBeforeReload = true;
  setTimeout(() => location.reload(), 0);
  return true;)";
constexpr const char* kReloadedWithCamera = R"(
  return !window.smokeBeforeReload && document.readyState === "complete" && typeof state === "object" &&
    state.sceneSources.some((s) => s.id === "cam");)";
constexpr const char* kPlaying = R"(
  const v = document.querySelector('.stage-overlay-item[data-source-id="cam"] video');
  if (!v || !v.srcObject || v.readyState < 2 || v.videoWidth === 0 || v.paused) return false;
  window.smokeTrack = v.srcObject.getVideoTracks()[0];
  return window.smokeTrack.readyState;)";
constexpr const char* kDeleted = R"(
  executeDeleteSource("cam");
  return [window.smokeTrack.readyState, document.querySelectorAll(".stage-layer-webcam-vid").length];)";
constexpr const char* kStandby = R"(
  const p = document.querySelector('.stage-overlay-item[data-source-id="cam"] .stage-placeholder');
  return p ? Array.from(p.children, (s) => s.textContent) : null;)";

// The camera's first frames need WebKit's media stack, which starts GStreamer in the run's
// fresh home (its plugin registry is built then). Beside other suites at a load of 60 on
// eight cores the camera was not live after 60 s; a wait still ends on its event.
constexpr auto kCameraWait = 120s;

class CameraInWebKit : public ::testing::Test {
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

  // Starts the program, stores the scene and opens the Recorder tab.
  std::unique_ptr<AppProcess> start_on_recorder() {
    auto app = std::make_unique<AppProcess>(AppProcess::Options{.args = {"--skip-update"}, .env = env_});
    EXPECT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app->out();
    run_script(hook_, kSeedScene);
    EXPECT_EQ(wait_script(hook_, kReloadedWithCamera, true), Json({{"ok", true}})) << app->out();
    run_script(hook_, "switchTab('recorder'); return true;");
    return app;
  }

  std::unique_ptr<XvfbDisplay> display_;
  const fs::path dir_ = fs::temp_directory_path() / ("orvex-camera-smoke-" + std::to_string(::getpid()));
  const fs::path hook_ = dir_ / "hook.sock";
  std::map<std::string, std::string> env_;
};

TEST_F(CameraInWebKit, TheMockCameraPlaysInItsLayerAndEndsWithIt) {
  env_["ORVEX_GTK_MOCK_CAMERA"] = "1";
  auto app = start_on_recorder();
  EXPECT_TRUE(eventually([&] { return run_script(hook_, kPlaying) == Json({{"ok", "live"}}); }, kCameraWait, 200ms))
      << run_script(hook_, kPlaying) << app->out();
  EXPECT_EQ(run_script(hook_, kDeleted), Json({{"ok", {"ended", 0}}})) << app->out();
  EXPECT_EQ(app->out().find("page error"), std::string::npos) << app->out();
  EXPECT_EQ(app->out().find("refused media access"), std::string::npos) << app->out();
}

// The camera rule judges the window's page; a framed page of another origin is refused by
// its frame's permissions (the layer's `allow` list gives no camera), while the
// application's own camera layer beside it plays.
TEST_F(CameraInWebKit, ABrowserLayersPageGetsNoCamera) {
  env_["ORVEX_GTK_MOCK_CAMERA"] = "1";
  WebListener web;
  ASSERT_TRUE(web.listening());
  web.set_page(R"(<!doctype html><script>
    const report = (what) => fetch("/report?" + what);
    if (!navigator.mediaDevices) report("no-media-devices");
    else navigator.mediaDevices.getUserMedia({ video: true }).then(() => report("granted"), (e) => report(e.name));
  </script>)");
  auto app = start_on_recorder();
  EXPECT_TRUE(eventually([&] { return run_script(hook_, kPlaying) == Json({{"ok", "live"}}); }, kCameraWait, 200ms))
      << run_script(hook_, kPlaying) << app->out();
  const std::string add = R"(
    state.sceneSources.push({id: "web", type: "browser_source", name: "Web", visible: true, locked: false,
      config: {url: ")" + web.origin() + R"(/layer", opacity: 100}, transform: {x: 0, y: 0, w: 40, h: 40}});
    renderSceneSources();
    return true;)";
  EXPECT_EQ(run_script(hook_, add), Json({{"ok", true}})) << app->out();
  std::string report;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& line : web.requests())
          if (line.starts_with("GET /report?")) report = line;
        return !report.empty();
      },
      kCameraWait, 100ms))
      << app->out();
  EXPECT_EQ(report.find("granted"), std::string::npos) << report;
  EXPECT_EQ(run_script(hook_, kPlaying), Json({{"ok", "live"}})) << app->out();
}

TEST_F(CameraInWebKit, WithoutACameraTheLayerStandsBy) {
  auto app = start_on_recorder();
  const Json want = {"Cam", "(Camera Standby)"};
  EXPECT_EQ(wait_script(hook_, kStandby, want), Json({{"ok", want}})) << app->out();
  EXPECT_EQ(app->out().find("page error"), std::string::npos) << app->out();
}

}  // namespace
}  // namespace orvex::test
