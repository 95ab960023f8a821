// The Recorder tab's camera layer in WebKitGTK on an Xvfb display of the test's own: with
// WebKit's mock camera the host lets the application's page open it, the layer plays it
// and deleting the layer ends the track; with no camera at all the layer shows its
// standby text. Scripts run in the page through the desktop host's test hook.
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

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBooted = "return document.readyState === 'complete' && typeof state === 'object';";
// One camera layer over a display layer, stored as the page keeps its scene; then a reload.
constexpr const char* kSeedScene = R"(
  localStorage.setItem("replay_prefs_v3", JSON.stringify({sceneSources: [
    {id: "d1", type: "display_capture", name: "Screen", visible: true, locked: false, config: {monitorIndex: 0}},
    {id: "cam", type: "video_device", name: "Cam", visible: true, locked: false, config: {}}]}));
  setTimeout(() => location.reload(), 0);
  return true;)";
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
    EXPECT_EQ(wait_script(hook_, "return state.sceneSources.some((s) => s.id === 'cam');", true), Json({{"ok", true}}))
        << app->out();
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
  EXPECT_TRUE(eventually([&] { return run_script(hook_, kPlaying) == Json({{"ok", "live"}}); }, 60s, 200ms))
      << run_script(hook_, kPlaying) << app->out();
  EXPECT_EQ(run_script(hook_, kDeleted), Json({{"ok", {"ended", 0}}})) << app->out();
  EXPECT_EQ(app->out().find("page error"), std::string::npos) << app->out();
  EXPECT_EQ(app->out().find("refused media access"), std::string::npos) << app->out();
}

TEST_F(CameraInWebKit, WithoutACameraTheLayerStandsBy) {
  auto app = start_on_recorder();
  const Json want = {"Cam", "(Camera Standby)"};
  EXPECT_EQ(wait_script(hook_, kStandby, want), Json({{"ok", want}})) << app->out();
  EXPECT_EQ(app->out().find("page error"), std::string::npos) << app->out();
}

}  // namespace
}  // namespace orvex::test
