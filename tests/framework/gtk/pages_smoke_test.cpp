// The application's own pages in WebKitGTK on an Xvfb display of the test's own: the
// boot's pushes reach the back end, page storage survives a restart, the title bar's
// buttons minimise, maximise and restore the window, the backdrop and its state bloom
// show in the window's pixels, the Clips tab draws the posters of several clips at once
// and its player plays and seeks, a page whose web process crashed is loaded again, a
// browser layer whose page never yields is held back once it ended the window's page, the
// editor's drawing filter applies, the editor's stage shows a picture through aspect changes
// and seeks, and no page error reaches the log.
// Scripts run in the page through the desktop host's test hook.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/gtk/web_listener.hpp"
#include "framework/gtk/x11_client.hpp"
#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A wait for the program's window, page or pixels: it ends on what it awaits, and the bound
// holds beside other suites on two busy cores, where a page's frame took over 60 s.
constexpr auto kPageWait = 120s;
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
// Settings changed in the page and saved as the page saves them: the page saves its whole state
// again when its boot's answers come in, which on a busy machine can be after this script, and
// would overwrite settings written to the storage alone.
constexpr const char* kSeed = R"(
  state.soundEnabled = false;
  state.overlayCfg = normalizeOverlayConfig({enabled: true, auto_arm_buffer: false, corner: "TopLeft",
                                             toast_duration_secs: 9});
  savePrefs();
  return true;)";
constexpr const char* kBackEnd = R"(
  return [await window.__ORVEX__.invoke("get_overlay_config", {}),
          await window.__ORVEX__.invoke("get_clip_sound_enabled", {}),
          document.getElementById("top-status-label").textContent];)";

class PagesInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(dir_.empty());
    start_display();
  }

  // A display of its own, the program's environment on it: the page storage is kept across a
  // restart, and no game is in front (the page is expected to show the buffer idle).
  void start_display() {
    display_.reset();
    display_ = XvfbDisplay::start(1920, 1080);
    ASSERT_TRUE(display_);
    env_ = gtk_host_env(display_->env(), dir_, hook_);
    env_.insert(quiet_desktop(dir_ / "desktop.json"));
  }

  // The main window of `app` once its page has booted, seen through `x` (bounded waits).
  std::optional<unsigned long> booted_main(AppProcess& app, std::optional<XClient>& x) {
    if (wait_script(hook_, kBooted, true) != Json({{"ok", true}})) return std::nullopt;
    auto client = XClient::open(display_->name(), display_->cookie());
    if (!client) return std::nullopt;
    x.emplace(std::move(*client));
    return x->wait_window(app.pid(), "Orvex", kPageWait);
  }

  std::unique_ptr<XvfbDisplay> display_;
  // A folder of its own: a name made from the process id is taken again by a test in another
  // PID namespace beside it, which then shares its hook and page storage.
  const TempDir temp_{"orvex-smoke"};
  const fs::path dir_ = temp_.path;
  const fs::path hook_ = dir_ / "hook.sock";
  std::map<std::string, std::string> env_;
};

TEST_F(PagesInWebKit, PushesArriveAndStorageSurvivesARestart) {
  {
    AppProcess app({.args = {"--skip-update"}, .env = env_});
    ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
    EXPECT_EQ(run_script(hook_, kSeed), Json({{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return on_disk(dir_ / "data", "TopLeft"); }, kPageWait, 100ms))
        << "the page storage never reached the disk";
    EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
    // Closed as a user closes it: the title bar's close button.
    run_script(hook_, "document.getElementById('win-close').click(); return true;");
    EXPECT_EQ(app.wait_exit(kPageWait), 0) << app.out();
  }
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  const Json want = {{{"enabled", true}, {"auto_arm_buffer", false}, {"corner", "TopLeft"}, {"toast_duration_secs", 9}},
                     false,
                     "Idle"};
  EXPECT_EQ(wait_script(hook_, kBackEnd, want), Json({{"ok", want}})) << app.out();
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  // The log does see page errors: one made on purpose arrives.
  run_script(hook_, "setTimeout(() => { throw new Error('made by the smoke'); }); return true;");
  ASSERT_TRUE(eventually([&] { return app.out().find("made by the smoke") != std::string::npos; }, kPageWait, 50ms))
      << app.out();
  EXPECT_NE(app.out().find("page error in `main`: uncaught: Error: made by the smoke"), std::string::npos) << app.out();
}

// The title bar's buttons, each answered as a window manager would (there is none on the
// display): GTK's request arrives, the window gets the state names and size, and the page
// sees its size and whether it is shown. The second maximise asks to restore.
TEST_F(PagesInWebKit, TheTitleBarMinimisesMaximisesAndRestoresTheWindow) {
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  auto x = XClient::open(display_->name(), display_->cookie());
  ASSERT_TRUE(x);
  const auto main = x->wait_window(app.pid(), "Orvex", kPageWait);
  ASSERT_TRUE(main) << app.out();
  x->watch_requests();
  constexpr const char* kSeen = "return [innerWidth, innerHeight, document.visibilityState];";

  const std::string maximised = "_NET_WM_STATE_MAXIMIZED_VERT _NET_WM_STATE_MAXIMIZED_HORZ";
  struct Step {
    std::string button, request;
    std::vector<std::string> states;
    Json seen;
  };
  const Step steps[] = {
      {"win-max", "_NET_WM_STATE add " + maximised, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
       {1920, 1080, "visible"}},
      {"win-max", "_NET_WM_STATE remove " + maximised, {}, {1360, 860, "visible"}},
      {"win-min", "WM_CHANGE_STATE iconic", {"_NET_WM_STATE_HIDDEN"}, {1360, 860, "hidden"}},
  };
  for (const auto& step : steps) {
    run_script(hook_, "document.getElementById('" + step.button + "').click(); return true;");
    const auto requests = x->wait_request(*main, step.request, kPageWait);
    EXPECT_TRUE(!requests.empty() && requests.back() == step.request)
        << step.button << ": " << Json(requests).dump() << "\n" << app.out();
    x->set_states(*main, step.states);
    x->resize(*main, step.seen[0].get<int>(), step.seen[1].get<int>());
    EXPECT_EQ(wait_script(hook_, kSeen, step.seen), Json({{"ok", step.seen}})) << step.button;
  }
  // Restored from the task bar: the page is shown again.
  x->set_states(*main, {});
  EXPECT_EQ(wait_script(hook_, kSeen, Json({1360, 860, "visible"})), Json({{"ok", {1360, 860, "visible"}}}));
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  EXPECT_EQ(x->errors(), 0);
}

// The pids of the program's WebKit web processes (its children of that name).
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name_of_entry = it->path().filename().string();
    if (name_of_entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const auto name = stat.substr(open + 1, close - open - 1);
    const auto ppid = std::atol(stat.c_str() + close + 4);  // after ") S "
    if (name.starts_with("WebKitWebProces") && ppid == app) found.push_back(std::stoi(name_of_entry));
  }
  return found;
}

// The host's log lines when WebKitGTK's web process under a page dies, or hangs and the
// host ends it.
constexpr const char* kWebProcessCrashed = "the page's web process ended (crashed)";
constexpr const char* kWebProcessHung = "the page's web process ended (stopped answering)";

bool web_process_failed(const std::string& out) {
  return out.find(kWebProcessCrashed) != std::string::npos || out.find(kWebProcessHung) != std::string::npos;
}

// A window whose web process crashes, or hangs (stopped: it answers nothing, as when it
// deadlocks), shows its page again in a fresh one.
TEST_F(PagesInWebKit, APageWhoseWebProcessCrashesOrHangsIsLoadedAgain) {
  const struct {
    const char* label;
    int signal;
    const char* logged;
  } cases[] = {
      {"crash", SIGKILL, kWebProcessCrashed},  // as a crash ends it: without a word
      {"hang", SIGSTOP, kWebProcessHung},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppProcess app({.args = {"--skip-update"}, .env = env_});
    ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
    ASSERT_EQ(run_script(hook_, "window.__beforeEnd = true; return true;"), Json({{"ok", true}}));
    const auto processes = web_processes(app.pid());
    ASSERT_FALSE(processes.empty()) << "no web process under the program";
    // A stopped process that the host did not end goes on as the case ends, to end with the program.
    struct Resume {
      const std::vector<pid_t>& pids;
      ~Resume() {
        for (pid_t pid : pids) ::kill(pid, SIGCONT);
      }
    } resume{processes};
    for (pid_t pid : processes) ::kill(pid, c.signal);
    ASSERT_TRUE(
        eventually([&] { return app.out().find("loading its page again") != std::string::npos; }, kPageWait, 50ms))
        << app.out();
    EXPECT_NE(app.out().find(c.logged), std::string::npos) << app.out();
    // A fresh document, booted as at the start.
    EXPECT_EQ(wait_script(hook_, "return document.readyState === 'complete' && typeof state === 'object' && "
                                 "window.__beforeEnd === undefined;",
                          true),
              Json({{"ok", true}}))
        << app.out();
  }
}

// Six clips in the clips folder, their posters drawn at once (WebKitGTK can hand a blank
// frame to a canvas right at `seeked`: no poster may stay empty), then one clip played and
// seeked in the player. WebKit's own media code can crash or hang its web process now and
// then on a loaded machine; the window then loads its page again (the test above), and this
// scenario, whose page state that ends, runs once more in a fresh program, saying so.
TEST_F(PagesInWebKit, TheClipsTabDrawsPostersAndThePlayerPlaysAndSeeks) {
  const auto folder = dir_ / "home" / "Videos" / "RirovadUrezovo";
  fs::create_directories(folder);
  for (int i = 0; i < 6; ++i) {
    const auto clip = folder / ("Clip_2s_" + std::to_string(i) + ".mp4");
    auto made = run_command({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc2=size=640x360:rate=30", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                             clip.string()},
                            {.timeout = 60s});
    if (!made || !made->ok()) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clips";
  }
  env_["USERPROFILE"] = (dir_ / "home").string();
  // Every poster drawn, and none blank: its picture is not one colour.
  constexpr const char* kPosters = R"(
    const cards = state.lib.shown;
    if (cards.length !== 6 || !cards.every((e) => e.thumb.posterDrawn && !e.refs.poster.hidden)) return false;
    return cards.every((e) => {
      const c = document.createElement("canvas");
      c.width = 64; c.height = 36;
      const ctx = c.getContext("2d");
      ctx.drawImage(e.refs.poster, 0, 0, 64, 36);
      const d = ctx.getImageData(0, 0, 64, 36).data;
      for (let i = 4; i < d.length; i += 4) if (Math.abs(d[i] - d[0]) + Math.abs(d[i + 1] - d[1]) > 48) return true;
      return false;
    });)";
  constexpr const char* kPlaying = "const v = document.getElementById('modal-video'); return v.currentTime > 0.2 && !v.paused;";
  constexpr const char* kSeek = R"(
    const v = document.getElementById('modal-video');
    v.pause();
    await new Promise((resolve) => { v.addEventListener('seeked', resolve, { once: true }); v.currentTime = 1.5; });
    return Math.abs(v.currentTime - 1.5) < 0.1;)";
  // One run in a fresh program: what failed (empty when all held) and whether the web process crashed.
  auto run = [&] {
    std::vector<std::string> failed;
    AppProcess app({.args = {"--skip-update"}, .env = env_});
    auto expect = [&](bool held, const std::string& what) {
      if (!held) failed.push_back(what + "\n" + app.out());
      return held;
    };
    if (!expect(wait_script(hook_, kBooted, true) == Json({{"ok", true}}), "the page never booted")) return std::pair{failed, false};
    run_script(hook_, "switchTab('library'); return true;");
    // Decoding six clips a few at a time is slow on a loaded machine: a generous bound.
    expect(eventually([&] { return run_script(hook_, kPosters) == Json({{"ok", true}}); }, 120s, 250ms),
           "posters not all drawn: " +
               run_script(hook_, "return state.lib.shown.map((e) => [e.thumb.posterDrawn, e.thumb.failed, !!e.thumb.video]);")
                   .dump());
    // Each card lets its decoder go once its poster is drawn.
    const auto videos = wait_script(hook_, "return document.querySelectorAll('#clip-grid video').length;", 0);
    expect(videos == Json({{"ok", 0}}), "decoders kept: " + videos.dump());
    run_script(hook_, "openModal(state.clips[0]); return true;");
    const auto playing = wait_script(hook_, kPlaying, true);
    expect(playing == Json({{"ok", true}}), "the player never played: " + playing.dump());
    const auto seek = run_script(hook_, kSeek);
    expect(seek == Json({{"ok", true}}), "the seek missed: " + seek.dump());
    expect(app.out().find("page error") == std::string::npos, "a page error");
    return std::pair{failed, web_process_failed(app.out())};
  };
  auto [failed, crashed] = run();
  if (!failed.empty() && crashed) {
    std::cerr << "WebKit's web process crashed or hung during the run; running it once more:\n" << failed.front() << "\n";
    std::tie(failed, crashed) = run();
  }
  for (const auto& f : failed) ADD_FAILURE() << f;
}

// The average colour (0xRRGGBB parts) of a region of a picture.
std::array<int, 3> average(const Picture& picture, int left, int top, int right, int bottom) {
  std::array<long, 3> sum{};
  long n = 0;
  for (int y = top; y < bottom && y < picture.height; ++y)
    for (int x = left; x < right && x < picture.width; ++x, ++n) {
      const auto p = picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
      sum[0] += (p >> 16) & 0xff;
      sum[1] += (p >> 8) & 0xff;
      sum[2] += p & 0xff;
    }
  if (n == 0) return {};
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

std::string text(const std::array<int, 3>& c) { return Json(c).dump(); }

// The page's backdrop shows behind the top of the window, and its bloom turns emerald
// while the buffer is armed and fades when it stops (read from the window's pixels).
TEST_F(PagesInWebKit, TheBackdropAndTheStateBloomShowBehindTheTopOfTheWindow) {
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  auto x = XClient::open(display_->name(), display_->cookie());
  ASSERT_TRUE(x);
  const auto main = x->wait_window(app.pid(), "Orvex", kPageWait);
  ASSERT_TRUE(main) << app.out();
  x->focus(*main);  // the status poll draws only while the window has the focus
  const fs::path artifacts = fs::path(ORVEX_GTK_ARTIFACTS);
  fs::create_directories(artifacts);
  std::array<int, 3> seen{};
  const auto top = [&](const std::string& shot) {
    auto picture = x->capture(*main, artifacts / shot);
    seen = picture ? average(*picture, 300, 0, 1060, 120) : std::array<int, 3>{};
    return seen;
  };
  // Idle: the gradients, not the flat base colour.
  ASSERT_TRUE(
      eventually([&] { return top("backdrop-idle-webkit.png") != std::array<int, 3>{7, 6, 13}; }, kPageWait, 100ms))
      << "the backdrop never showed: " << text(seen);
  const auto idle = seen;
  const auto greener = [&](const std::array<int, 3>& c) { return c[1] - c[0] >= 12 && c[1] - idle[1] >= 12; };

  constexpr const char* kToggle = "document.getElementById('top-buffer-toggle').click(); return true;";
  constexpr const char* kArmed = "return document.body.classList.contains('buffer-on');";
  run_script(hook_, kToggle);
  ASSERT_EQ(wait_script(hook_, kArmed, true), Json({{"ok", true}})) << app.out();
  EXPECT_TRUE(eventually([&] { return greener(top("backdrop-armed-webkit.png")); }, kPageWait, 100ms))
      << "no emerald bloom: idle " << text(idle) << ", armed " << text(seen);

  run_script(hook_, kToggle);
  ASSERT_EQ(wait_script(hook_, kArmed, false), Json({{"ok", false}})) << app.out();
  EXPECT_TRUE(eventually([&] {
    const auto c = top("backdrop-stopped-webkit.png");
    return !greener(c) && c != std::array<int, 3>{7, 6, 13};
  }, kPageWait, 100ms)) << "the bloom stayed, or the backdrop went: idle " << text(idle) << ", stopped " << text(seen);
  std::cout << "screenshots: " << (artifacts / "backdrop-*-webkit.png").string() << "\n";
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every character beyond ASCII that the pages use draws a real glyph in WebKitGTK, not the
// fallback box (the same probe runs in Chromium in tests/e2e/glyphs.test.js).
TEST_F(PagesInWebKit, EveryCharacterOfThePagesHasAGlyph) {
  auto listed = run_command({"node", ORVEX_UI_CHARACTERS}, {.timeout = 30s});
  ASSERT_TRUE(listed && listed->ok()) << (listed ? listed->err : listed.error());
  Json characters = Json::array();
  for (const auto& c : Json::parse(listed->out)) characters.push_back(c["char"]);
  ASSERT_GT(characters.size(), 10u);
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  const auto seen = run_script(hook_, "return (" + file_text(ORVEX_GLYPH_PROBE) + ")(" + characters.dump() + ");");
  ASSERT_TRUE(seen.contains("ok")) << seen;
  EXPECT_GT(seen["ok"]["reference"].get<int>(), 0) << "the fallback box is drawn";
  EXPECT_EQ(seen["ok"]["referencesAgree"], true) << "and recognised";
  EXPECT_EQ(seen["ok"]["boxes"], Json::array()) << "characters drawn as the fallback box";
}

// The state bloom's edge: a row through the glow (the page's content hidden, the backdrop
// alone) read from the window's pixels changes smoothly, as a blurred glow does, and
// follows Chromium's row of the same page within a few levels of green.
TEST_F(PagesInWebKit, TheBloomsEdgeIsSoftAsInChromium) {
  constexpr int kRow = 40;  // clear of the backdrop's dot grid (rows 15 to 17 of each 32)
  Json chromium;
  {
    AppProcess http({.args = {"--skip-update"}, .env = {quiet_desktop(dir_ / "desktop.json")}});
    ASSERT_TRUE(http.wait_windows([](const Json& windows) {
      return std::ranges::any_of(windows, [](const Json& w) { return w.value("label", "") == "main"; });
    }));
    const auto url = http.window("main")->value("url", std::string());
    ASSERT_NE(url, "");
    const fs::path artifacts = fs::path(ORVEX_GTK_ARTIFACTS);
    fs::create_directories(artifacts);
    auto read = run_command({"node", ORVEX_BLOOM_LINE, url, std::to_string(kRow), (artifacts / "bloom-chromium.png").string()},
                            {.timeout = 120s});
    ASSERT_TRUE(read && read->ok()) << (read ? read->err : read.error());
    chromium = Json::parse(read->out);
  }
  ASSERT_EQ(chromium.size(), 680u);

  AppProcess app({.args = {"--skip-update"}, .env = env_});
  std::optional<XClient> x;
  const auto main = booted_main(app, x);
  ASSERT_TRUE(main) << app.out();
  x->focus(*main);
  run_script(hook_, R"(
    const style = document.createElement("style");
    style.textContent = "body > :not(.page-backdrop) { visibility: hidden !important; }";
    document.head.appendChild(style);
    document.getElementById("top-buffer-toggle").click();
    return true;)");
  ASSERT_EQ(wait_script(hook_, "return document.body.classList.contains('buffer-on');", true), Json({{"ok", true}}));
  std::vector<int> webkit, last;
  const auto green_row = [&] {
    auto picture = x->capture(*main, fs::path(ORVEX_GTK_ARTIFACTS) / "bloom-webkit.png");
    std::vector<int> row;
    for (int px = 0; picture && px < 680 && px < picture->width; ++px)
      row.push_back(static_cast<int>((picture->pixels[static_cast<std::size_t>(kRow) * picture->width + px] >> 8) & 0xff));
    return row;
  };
  // Faded in: two reads alike, the middle greener than the edge.
  ASSERT_TRUE(eventually([&] {
    last = std::exchange(webkit, green_row());
    return webkit.size() == 680 && webkit == last && webkit[340] > webkit[0] + 12;
  }, kPageWait, 200ms)) << "no emerald bloom in the window";

  int steepest = 0, farthest = 0, at = 0;
  for (std::size_t px = 0; px < webkit.size(); ++px) {
    if (px > 0) steepest = std::max(steepest, std::abs(webkit[px] - webkit[px - 1]));
    const int apart = std::abs(webkit[px] - chromium[px][1].get<int>());
    if (apart > farthest) farthest = apart, at = static_cast<int>(px);
  }
  EXPECT_LE(steepest, 3) << "a hard edge: green jumps by " << steepest << " between neighbouring pixels";
  EXPECT_LE(farthest, 8) << "WebKitGTK's green " << webkit[at] << " against Chromium's " << chromium[at][1] << " at x=" << at;
  std::cout << "bloom row " << kRow << ": steepest step " << steepest << ", farthest from Chromium " << farthest
            << " (x=" << at << "); screenshots bloom-webkit.png, bloom-chromium.png in " << ORVEX_GTK_ARTIFACTS << "\n";
}

// A browser layer showing a page of another local port: the page loads in its frame, finds
// no bridge, posts its height and the layer follows. The window's own navigation to that
// origin is stopped before its request is sent, and the application's page stays.
TEST_F(PagesInWebKit, ABrowserLayerShowsAWebPageWhileTheWindowKeepsTheAppsPage) {
  WebListener web;
  ASSERT_TRUE(web.listening());
  web.set_page(
      "<!doctype html><body style='margin:0;height:300px'>overlay<script>var p;"
      "try{p=typeof parent.__ORVEX__}catch(e){p=e.name}"
      "new Image().src='/report?bridge='+typeof window.__ORVEX__+'&parent='+p;"
      "setInterval(function(){parent.postMessage({height:300,width:600},'*')},40)</script></body>");
  const auto seen = [&web](const std::string& start) {
    for (const auto& line : web.requests())
      if (line.starts_with(start)) return line;
    return std::string();
  };
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();

  if (run_script(hook_, "return typeof renderStageOverlays === 'function';") == Json({{"ok", true}})) {
    const std::string scene = R"(
      document.querySelector(".rail-btn[data-tab=recorder]").click();
      state.sceneSources = [{id: "web", type: "browser_source", name: "Alerts", visible: true, locked: false,
        config: {url: ")" + web.origin() + R"(/overlay", opacity: 100}, transform: {x: 3, y: 5, w: 42, h: 48}}];
      state.selectedSourceId = "web";
      renderSceneSources();
      return true;)";
    ASSERT_EQ(run_script(hook_, scene), Json({{"ok", true}})) << app.out();
    ASSERT_TRUE(eventually([&] { return !seen("GET /report").empty(); }, kPageWait, 50ms))
        << "the layer's page did not load";
    EXPECT_EQ(seen("GET /report"), "GET /report?bridge=undefined&parent=SecurityError HTTP/1.1");
    constexpr const char* kFitted = R"(
      const f = document.getElementById("obs-viewport-frame");
      const want = 300 * (0.42 * f.clientWidth) / 600 / f.clientHeight * 100;
      return Math.abs(state.sceneSources[0].transform.h - want) < 1e-6;)";
    EXPECT_EQ(wait_script(hook_, kFitted, true), Json({{"ok", true}}))
        << run_script(hook_, R"(const f = document.getElementById("obs-viewport-frame");
            return [state.sceneSources[0].transform, f.clientWidth, f.clientHeight];)")
               .dump()
        << app.out();
  } else {
    std::cout << "the stage's layers are not on the page yet: only the window's navigation is checked\n";
  }

  run_script(hook_, "location.href = '" + web.origin() + "/top'; return true;");
  ASSERT_TRUE(eventually([&] { return app.out().find("stopped showing " + web.origin() + "/top") != std::string::npos; },
                         kPageWait, 50ms))
      << app.out();
  EXPECT_EQ(wait_script(hook_, "return location.href;", "orvex://localhost/index.html"),
            Json({{"ok", "orvex://localhost/index.html"}}));
  EXPECT_EQ(run_script(hook_, "return typeof state === 'object' && !!document.getElementById('tab-recorder');"),
            Json({{"ok", true}}));
  EXPECT_EQ(seen("GET /top"), "");
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
}

// How often `text` stands in `out`.
std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// The longest a trivial script took to answer, asked every half second over `span`; a
// failed answer counts as the whole limit of the hook's client.
std::chrono::milliseconds longest_answer(const fs::path& hook, std::chrono::seconds span) {
  std::chrono::milliseconds longest{0};
  for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    const auto asked = std::chrono::steady_clock::now();
    const bool answered = run_script(hook, "return 1;") == Json({{"ok", 1}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    longest = std::max(longest, answered ? took : std::chrono::milliseconds(150s));
    std::this_thread::sleep_for(500ms);
  }
  return longest;
}

// A browser layer whose page never yields, a second after it loads, runs in the window's
// web process and stops the window's page; the page watch ends that process (30 s) and loads
// the page again. The page then holds the scene's browser layers back: it answers at once and
// keeps answering, with the layer listed and why; a restart of the program keeps it so; the
// user turns it back on, its page loads again, and only then comes the next end. Each case
// costs two of the page watch's 30 s waits and two spans of answers.
TEST_F(PagesInWebKit, ABrowserLayerThatNeverYieldsIsHeldBackAfterItsEnd) {
  // How long the page is asked a script every half second after each load with the layer held
  // back: far longer than the layer's page takes to load and stop the window's page.
  constexpr auto kAnswerSpan = 15s;
  constexpr auto kQuickAnswer = 5s;
  const struct {
    const char* label;
    const char* loop;
  } cases[] = {
      {"busy loop", "for(;;){}"},
      {"alert loop", "for(;;){alert('stuck')}"},
  };
  constexpr const char* kEnded = "the page's web process ended";
  constexpr const char* kHeld = R"(
    const source = state.sceneSources.find((s) => s.id === "web");
    const notice = document.getElementById("obs-held-notice");
    const line = notice.querySelector(".obs-held-line");
    return [source ? source.heldBack : null, !notice.hidden && !!notice.querySelector('[data-source-id="web"]'),
            !!line && line.textContent.startsWith("The window stopped responding"),
            document.querySelectorAll(".stage-browser-iframe").length];)";
  const Json held = {"unanswering", true, true, 0};
  constexpr const char* kClose = "document.getElementById('win-close').click(); return true;";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    fs::remove_all(dir_ / "data", ignored);
    WebListener web;
    ASSERT_TRUE(web.listening());
    web.set_page(std::string("<!doctype html><body>stuck<script>setTimeout(function(){") + c.loop +
                 "},1000)</script></body>");
    const auto layer_loads = [&web] {
      const auto lines = web.requests();
      return std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("GET /layer"); });
    };
    long loads = 0;
    {
      // Each start on a fresh display: on a machine busy with other runs, a program started
      // again on the display the ones before it had used now and then waited minutes in its
      // connection to it (XOpenDisplay awaiting the server's answer).
      ASSERT_NO_FATAL_FAILURE(start_display());
      AppProcess app({.args = {"--skip-update"}, .env = env_});
      ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
      const std::string scene = R"(
        document.querySelector(".rail-btn[data-tab=recorder]").click();
        state.sceneSources.push({id: "web", type: "browser_source", name: "Stuck Page", visible: true, locked: false,
          config: {url: ")" + web.origin() + R"(/layer", opacity: 100}, transform: {x: 3, y: 5, w: 42, h: 48}});
        finishSceneChange();
        return true;)";
      ASSERT_EQ(run_script(hook_, scene), Json({{"ok", true}})) << app.out();
      ASSERT_TRUE(eventually([&] { return app.out().find("loading its page again") != std::string::npos; }, kPageWait,
                             100ms))
          << "the window's page was never ended\n" << app.out();
      ASSERT_EQ(wait_script(hook_, kHeld, held), Json({{"ok", held}})) << app.out();
      loads = layer_loads();
      EXPECT_LT(longest_answer(hook_, kAnswerSpan), kQuickAnswer) << app.out();
      EXPECT_LE(occurrences(app.out(), kEnded), 2u) << app.out();
      EXPECT_EQ(layer_loads(), loads) << "the held-back layer's page was loaded again";
      ASSERT_TRUE(eventually([&] { return on_disk(dir_ / "data", "heldBack"); }, kPageWait, 100ms))
          << "the page storage never reached the disk";
      run_script(hook_, kClose);
      EXPECT_EQ(app.wait_exit(kPageWait), 0) << app.out();
    }
    ASSERT_NO_FATAL_FAILURE(start_display());
    AppProcess app({.args = {"--skip-update"}, .env = env_});
    ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
    run_script(hook_, "document.querySelector('.rail-btn[data-tab=recorder]').click(); return true;");
    ASSERT_EQ(wait_script(hook_, kHeld, held), Json({{"ok", held}})) << app.out();
    EXPECT_LT(longest_answer(hook_, kAnswerSpan), kQuickAnswer) << app.out();
    EXPECT_EQ(occurrences(app.out(), kEnded), 0u) << app.out();
    EXPECT_EQ(layer_loads(), loads) << "a restart loaded the held-back layer's page";
    // Turned back on by the user: the cycle starts again, and the page comes back held.
    ASSERT_EQ(run_script(hook_, R"(
      document.querySelector('#obs-held-notice [data-source-id="web"] [data-held-action="on"]').click();
      return true;)"),
              Json({{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return layer_loads() > loads; }, kPageWait, 100ms)) << "the layer's page never loaded";
    ASSERT_TRUE(
        eventually([&] { return app.out().find("loading its page again") != std::string::npos; }, kPageWait, 100ms))
        << "the window's page was never ended\n" << app.out();
    EXPECT_EQ(wait_script(hook_, kHeld, held), Json({{"ok", held}})) << app.out();
    EXPECT_EQ(occurrences(app.out(), kEnded), 1u) << app.out();
    run_script(hook_, kClose);
    EXPECT_EQ(app.wait_exit(kPageWait), 0) << app.out();
  }
}

// The shared frame probe as a script of the test hook.
std::string probe_script() {
  std::ifstream in(ORVEX_FRAME_PROBE);
  std::stringstream text;
  text << in.rdbuf();
  return "return (\n" + text.str() + "\n);";
}

// The editor's drawing filter: the host turns WebKit's canvas filters on, so a frame of a
// clip played from its asset address, drawn graded (a look and a grade) with a vignette and
// a text layer, differs from the plain frame as it does in Chromium
// (tests/e2e/editor_compositor.test.js runs the same probe with the same expectations).
// WebKitGTK may hand a blank frame to a canvas right after a seek: the probe is tried
// again until its plain frame has a picture.
TEST_F(PagesInWebKit, TheEditorsGradedVignettedFrameWithTextDiffersFromThePlainOne) {
  const auto folder = dir_ / "home" / "Videos" / "RirovadUrezovo";
  fs::create_directories(folder);
  auto made = run_command({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                           "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", (folder / "Clip_2s_1.mp4").string()},
                          {.timeout = 60s});
  if (!made || !made->ok()) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clip";
  env_["USERPROFILE"] = (dir_ / "home").string();
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  ASSERT_EQ(wait_script(hook_, "return (state.clips || []).length;", 1), Json({{"ok", 1}})) << app.out();

  const std::string probe = probe_script();
  Json seen;
  ASSERT_TRUE(eventually([&] {
    seen = run_script(hook_, probe);
    return seen.contains("ok") && seen["ok"].is_object() && seen["ok"].value("ready", false);
  }, kPageWait, 250ms)) << seen.dump() << "\n" << app.out();
  const Json& p = seen["ok"];
  const double plain_spread = p["plain"]["spread"], graded_spread = p["graded"]["spread"];
  const double plain_ratio = p["plain"]["corner"].get<double>() / p["plain"]["centre"].get<double>();
  const double graded_ratio = p["graded"]["corner"].get<double>() / p["graded"]["centre"].get<double>();
  EXPECT_EQ(p["filterWorks"], true) << "the drawing filter is off in this WebKit: " << p.dump();
  EXPECT_GT(plain_spread, 40) << p.dump();
  EXPECT_LT(graded_spread, 4) << "the look was not applied: " << p.dump();
  EXPECT_LT(graded_ratio, 0.7 * plain_ratio) << "no vignette: " << p.dump();
  EXPECT_GT(p["text"].get<double>(), 20) << "no text: " << p.dump();
  std::cout << "WebKitGTK frame probe: " << p.dump() << "\n";
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
}

// What the screen shows of the editor's stage: the middle of the stage area (a fifth of its
// width and height, inside the picture at 16:9 and at 9:16 alike), as shares of its pixels
// that are black and that are pure red, green or blue; and whether the stage shows at 16:9 (a
// point of the area inside a 16:9 stage but left of a 9:16 one has picture). `picture` is the
// band of the area from 3/10 to 6/10 of its width and 2/5 to 3/5 of its height (stage_band).
struct StageSeen {
  double black = 0;
  std::array<double, 3> rgb{};  // red, green, blue
  bool wide = false;
};

WindowGeometry stage_band(const WindowGeometry& window, const Json& area) {
  const int left = area[0], top = area[1], width = area[2], height = area[3];
  return {window.x + left + width * 3 / 10, window.y + top + height * 2 / 5, width * 3 / 10, height / 5};
}

StageSeen stage_seen(const Picture& picture) {
  const auto at = [&](int x, int y) { return picture.pixels[static_cast<std::size_t>(y) * picture.width + x]; };
  // Whether a pixel is black, and which of red, green and blue it purely is (-1: none).
  const auto colour = [](std::uint32_t p) {
    const int c[3] = {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
    const int most = static_cast<int>(std::max_element(c, c + 3) - c);
    const bool pure = c[most] >= 120 && c[(most + 1) % 3] < 80 && c[(most + 2) % 3] < 80;
    return std::pair{c[most] < 40, pure ? most : -1};
  };
  StageSeen seen;
  long n = 0;
  // The band starts at 3/10 of the area's width: its middle fifth starts a third of the way in.
  for (int y = 0; y < picture.height; ++y)
    for (int x = picture.width / 3; x < picture.width; ++x, ++n) {
      const auto [black, pure] = colour(at(x, y));
      if (black) seen.black += 1;
      if (pure >= 0) seen.rgb[static_cast<std::size_t>(pure)] += 1;
    }
  if (n == 0) return seen;
  seen.black /= static_cast<double>(n);
  for (auto& share : seen.rgb) share /= static_cast<double>(n);
  const auto [black, pure] = colour(at(0, picture.height / 2));
  seen.wide = !black && pure >= 0;
  return seen;
}

std::string text(const StageSeen& s) { return Json({{"black", s.black}, {"rgb", s.rgb}, {"wide", s.wide}}).dump(); }

// The editor's stage shows a picture throughout an aspect change and a seek. WebKitGTK's video
// drops its picture when a seek flushes its pipeline and shows nothing until the new one reaches
// the window (over a second, or not at all, on a busy machine): the stage went black meanwhile.
// The steps and their red, green and blue clip are those of tests/support/editor_stage_steps.json
// (tests/e2e/editor_compositor.test.js takes the same in Chromium); each step's wait ends when the
// screen shows what it leads to (the colour of the time sought, the stage's new shape), and no
// picture of the stage taken on the way may be black.
TEST_F(PagesInWebKit, TheEditorsStageShowsAPictureThroughAnAspectChangeAndASeek) {
  const auto folder = dir_ / "home" / "Videos" / "RirovadUrezovo";
  fs::create_directories(folder);
  const Json table = Json::parse(file_text(ORVEX_STAGE_STEPS));
  std::vector<std::string> ffmpeg = {"ffmpeg", "-y", "-loglevel", "error"};
  for (const auto& arg : table["clip"]) ffmpeg.push_back(arg);
  ffmpeg.push_back((folder / "Colours.mp4").string());
  auto made = run_command(ffmpeg, {.timeout = 60s});
  if (!made || !made->ok()) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clip";
  env_["USERPROFILE"] = (dir_ / "home").string();
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  std::optional<XClient> x;
  const auto main = booted_main(app, x);
  ASSERT_TRUE(main) << app.out();
  ASSERT_EQ(wait_script(hook_, "return (state.clips || []).length;", 1), Json({{"ok", 1}})) << app.out();
  run_script(hook_, "switchTab('editor'); openClipInEditorWorkspace(state.clips[0]); return true;");
  ASSERT_EQ(wait_script(hook_, "return state.edDuration > 5.5 && document.getElementById('ed-video').readyState >= 2;", true),
            Json({{"ok", true}})) << app.out();
  const Json area = run_script(hook_, R"(
    const r = document.getElementById('ed-stage-area').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round);)")["ok"];
  ASSERT_TRUE(area.is_array()) << area.dump();
  const fs::path artifacts = fs::path(ORVEX_GTK_ARTIFACTS);
  fs::create_directories(artifacts);
  const auto band = stage_band(x->geometry(*main), area);
  const auto look = [&] {
    auto picture = x->capture_screen(band, artifacts / "stage-webkit.png");
    return picture ? std::optional(stage_seen(*picture)) : std::nullopt;
  };
  // The clip opens at 0 s: red, at 16:9.
  std::optional<StageSeen> seen;
  ASSERT_TRUE(eventually([&] { return (seen = look()) && seen->rgb[0] > 0.9 && seen->wide; }, kPageWait, 100ms))
      << (seen ? text(*seen) : "no picture");

  for (const auto& step : table["steps"]) {
    SCOPED_TRACE(step["label"].get<std::string>());
    ASSERT_EQ(run_script(hook_, step["script"].get<std::string>() + " return true;"), Json({{"ok", true}}));
    const auto colour = step["colour"].get<std::size_t>();
    const bool wide = step["wide"];
    std::vector<std::string> black;
    int shots = 0;
    const bool arrived = eventually([&] {
      seen = look();
      if (!seen) return false;
      ++shots;
      if (seen->black > 0.5) {
        black.push_back(text(*seen));
        std::error_code ignored;
        fs::copy_file(artifacts / "stage-webkit.png", artifacts / "stage-black-webkit.png",
                      fs::copy_options::overwrite_existing, ignored);
      }
      return seen->rgb[colour] > 0.9 && seen->wide == wide;
    }, kPageWait, 20ms);
    EXPECT_TRUE(arrived) << "the stage never showed what the step leads to: " << (seen ? text(*seen) : "no picture");
    EXPECT_TRUE(black.empty()) << black.size() << " of " << shots << " pictures of the stage were black, e.g. "
                               << black.front() << " (" << (artifacts / "stage-black-webkit.png").string() << ")";
  }
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
}

}  // namespace
}  // namespace orvex::test
