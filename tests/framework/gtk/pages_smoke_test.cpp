// The application's own pages in WebKitGTK on an Xvfb display of the test's own: the
// boot's pushes reach the back end, page storage survives a restart, and no page error
// reaches the log. Scripts run in the page through the desktop host's test hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Whether some file under `dir` holds `text` (as UTF-8 or UTF-16LE): WebKit writes page
// storage to disk a moment after the page sets it.
bool on_disk(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide.append({c, '\0'});
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kBooted = "return document.readyState === 'complete' && typeof state === 'object';";
constexpr const char* kSeed = R"(
  localStorage.setItem("replay_prefs_v3", JSON.stringify({soundEnabled: false,
    overlayCfg: {enabled: true, auto_arm_buffer: false, corner: "TopLeft", toast_duration_secs: 9}}));
  return true;)";
constexpr const char* kBackEnd = R"(
  return [await window.__ORVEX__.invoke("get_overlay_config", {}),
          await window.__ORVEX__.invoke("get_clip_sound_enabled", {}),
          document.getElementById("top-status-label").textContent];)";

TEST(PagesInWebKit, PushesArriveAndStorageSurvivesARestart) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  auto display = XvfbDisplay::start(1920, 1080);
  ASSERT_TRUE(display);
  const fs::path dir = fs::temp_directory_path() / ("orvex-smoke-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto env = display->env();
  env["ORVEX_HOST"] = "gtk";
  env["ORVEX_GTK_TEST_SOCKET"] = (dir / "hook.sock").string();
  env["XDG_DATA_HOME"] = (dir / "data").string();  // the page storage, kept across the restart
  // One monitor and no window: on the built-in desktop a game is in front, and the overlay's
  // watcher would arm the buffer the page is expected to show idle.
  env["ORVEX_SIM_DESKTOP"] = (dir / "desktop.json").string();
  std::ofstream(dir / "desktop.json")
      << R"({"monitors":[{"rect":{"x":0,"y":0,"width":1920,"height":1080},"primary":true,"content":"changing"}],)"
      << R"("adapters":[{"vendor":"nvidia"}]})";

  {
    AppProcess app({.args = {"--skip-update"}, .env = env});
    ASSERT_EQ(wait_script(dir / "hook.sock", kBooted, true), Json({{"ok", true}})) << app.out();
    EXPECT_EQ(run_script(dir / "hook.sock", kSeed), Json({{"ok", true}}));
    const auto written_by = std::chrono::steady_clock::now() + 20s;
    while (!on_disk(dir / "data", "TopLeft") && std::chrono::steady_clock::now() < written_by)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(on_disk(dir / "data", "TopLeft")) << "the page storage never reached the disk";
    EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
    // Closed as a user closes it: the title bar's close button.
    run_script(dir / "hook.sock", "document.getElementById('win-close').click(); return true;");
    EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
  }
  AppProcess app({.args = {"--skip-update"}, .env = env});
  ASSERT_EQ(wait_script(dir / "hook.sock", kBooted, true), Json({{"ok", true}})) << app.out();
  const Json want = {{{"enabled", true}, {"auto_arm_buffer", false}, {"corner", "TopLeft"}, {"toast_duration_secs", 9}},
                     false,
                     "Idle"};
  EXPECT_EQ(wait_script(dir / "hook.sock", kBackEnd, want), Json({{"ok", want}})) << app.out();
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  // The log does see page errors: one made on purpose arrives.
  run_script(dir / "hook.sock", "setTimeout(() => { throw new Error('made by the smoke'); }); return true;");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app.out().find("made by the smoke") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(app.out().find("page error in `main`: uncaught: Error: made by the smoke"), std::string::npos) << app.out();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvex::test
