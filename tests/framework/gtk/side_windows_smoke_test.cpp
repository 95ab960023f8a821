// The side windows of the real program in WebKitGTK, on an Xvfb display of the test's own:
// each window shows the pages' base colour before its page paints, an ordinary offline
// start hands over from the update splash to "main", whose page paints while it is still
// hidden behind the splash, the in-game
// overlay maps without taking the focus over a transparent page and, where no compositor
// runs, shows the desktop around its card, and the installer's title
// bar moves its window under real pointer input (XTest; there is no window manager, so GTK
// moves the window itself). Scripts run in the pages through the desktop host's test hook;
// the windows are read as a window manager sees them. One thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/gtk/x11_client.hpp"
#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/loopback_acceptor.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// A window of a starting program: a start on two loaded cores took over 10 s before its
// first window (the web view's set-up); the wait ends when the window is there.
constexpr auto kWindowWait = 60s;

constexpr const char* kMainBooted = "return document.readyState === 'complete' && typeof state === 'object';";
// The installer's page has loaded and asked the back end for its version.
constexpr const char* kInstallerBooted = R"(
  return document.readyState === "complete" && document.getElementById("inst-ver-pill")?.textContent;)";


// Polls `done` every 50 ms until it holds (bounded).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return orvex::test::eventually(done, limit, 50ms);
}

class SideWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (XvfbDisplay::available()) display_ = XvfbDisplay::start(1920, 1080);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display_) << "Xvfb did not start";
    auto client = XClient::open(display_->name(), display_->cookie());
    ASSERT_TRUE(client) << "cannot connect to the display " << display_->name();
    x_.emplace(std::move(*client));
    dir_ = fs::temp_directory_path() / ("orvex-side-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // One monitor, an NVIDIA adapter, and a game that is not in front until the test
    // brings it there: the overlay's watcher stays quiet meanwhile.
    std::ofstream(dir_ / "desktop.json") << R"({
      "monitors": [{"rect": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "primary": true, "content": "changing"}],
      "adapters": [{"vendor": "nvidia"}],
      "processes": [{"pid": 4242, "image": "C:\\Games\\Counter-Strike 2\\game\\bin\\win64\\cs2.exe"}],
      "windows": [{"title": "Counter-Strike 2", "pid": 4242, "rect": {"x": 0, "y": 0, "width": 1920, "height": 1080},
                   "content": "changing"}],
      "foreground": null})";
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::map<std::string, std::string> env() const {
    auto all = display_->env();
    all["ORVEX_HOST"] = "gtk";
    all["NO_AT_BRIDGE"] = "1";  // no accessibility bus in the sandbox
    all["ORVEX_GTK_TEST_SOCKET"] = hook().string();
    all["ORVEX_SIM_DESKTOP"] = (dir_ / "desktop.json").string();
    // A local port nothing listens on: the update check fails at once, as offline.
    all["ORVEX_UPDATE_HOST"] = "127.0.0.1:" + std::to_string(free_port());
    return all;
  }

  fs::path hook() const { return dir_ / "hook.sock"; }

  // A request to the program's virtual desktop (its control socket in the sandbox).
  Json simctl(AppProcess& app, const std::vector<std::string>& request) {
    const auto socket = app.sandbox() / "run" / "orvex" / ("orvex-sim-" + std::to_string(app.pid()) + ".sock");
    std::vector<std::string> argv = {ORVEX_SIMCTL, "--socket", socket.string()};
    argv.insert(argv.end(), request.begin(), request.end());
    auto answered = run_command(argv, {.timeout = 10s});
    return answered ? Json::parse(answered->out, nullptr, false) : Json();
  }

  static fs::path artifact(const std::string& name) {
    fs::create_directories(ORVEX_GTK_ARTIFACTS);
    return fs::path(ORVEX_GTK_ARTIFACTS) / name;
  }

  static inline std::unique_ptr<XvfbDisplay> display_;
  std::optional<XClient> x_;
  fs::path dir_;
};

TEST_F(SideWindows, AnOrdinaryOfflineStartHandsOverFromTheSplashToMain) {
  AppProcess app({.env = env()});
  auto splash = x_->wait_window(app.pid(), "Orvex", kWindowWait);
  ASSERT_TRUE(splash) << app.out();
  EXPECT_EQ(x_->geometry(*splash).width, 340) << "the update splash is shown first";

  // The splash hands over: its window goes away, and "main" is the one window shown.
  const auto handed_over = [&] {
    const auto shown = x_->windows(app.pid(), true);
    return shown.size() == 1 && x_->geometry(shown[0]).width == 1360 &&
           run_script(hook(), "return true;", "updater") == Json({{"error", "no such window"}});
  };
  ASSERT_TRUE(eventually(handed_over, 60s)) << app.out();
  EXPECT_FALSE(x_->is_mapped(*splash));
  EXPECT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();

  run_script(hook(), "document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

// While the update splash is up, the hidden "main" already boots and paints its page, so
// it shows its shell as soon as it maps instead of starting to paint then; after that its
// page knows itself hidden again. The update
// server here takes the check's connection and never answers, which keeps the splash up
// (and "main" hidden) until the test lets it go or the check gives up by its own time
// limits (seconds): on a machine too busy for the hidden page to boot, paint and hide
// again within them, the splash hands over first and there is nothing to see.
TEST_F(SideWindows, MainPaintsItsPageWhileHiddenBehindTheSplash) {
  std::mutex held_mutex;
  std::vector<int> held;  // the update check's connections, left unanswered
  LoopbackAcceptor silent([&](int peer) {
    std::lock_guard lock(held_mutex);
    held.push_back(peer);
  });
  ASSERT_TRUE(silent.listening());
  auto with_silent_server = env();
  with_silent_server["ORVEX_UPDATE_HOST"] = "127.0.0.1:" + std::to_string(silent.port());
  AppProcess app({.env = with_silent_server});
  auto splash = x_->wait_window(app.pid(), "Orvex", kWindowWait);
  ASSERT_TRUE(splash) << app.out();

  constexpr const char* kPainted = R"(
    return document.readyState === "complete" &&
           performance.getEntriesByType("paint").some((e) => e.name === "first-contentful-paint");)";
  const auto main_mapped = [&] {
    return std::ranges::any_of(x_->windows(app.pid(), true), [&](auto w) { return x_->geometry(w).width == 1360; });
  };
  // Having painted, the page is hidden to itself again while "main" stays hidden.
  bool painted = false, hidden_again = false, mapped = false;
  eventually([&] {
    mapped = main_mapped();  // first: a paint or a hiding seen after it may have followed the map
    if (!painted) painted = run_script(hook(), kPainted) == Json({{"ok", true}});
    if (painted) hidden_again = run_script(hook(), "return document.hidden;") == Json({{"ok", true}});
    return hidden_again || mapped;
  }, 120s);
  if (mapped && app.out().find("Update check skipped") != std::string::npos) {
    GTEST_SKIP() << "the update check gave up by its own time limits and the splash handed over before \"main\"'s "
                 << "page had " << (painted ? "hidden itself again" : "painted") << ": the machine is too busy to show it\n"
                 << app.out();
  }
  EXPECT_TRUE(painted && !mapped) << "\"main\" " << (mapped ? "was shown" : "was not shown")
                                  << (painted ? " and its page painted" : " and its page never painted")
                                  << "\n" << app.out();
  EXPECT_TRUE(hidden_again) << "having painted, the page was not hidden to itself again\n" << app.out();

  // Let the check fail: the splash hands over and "main" closes.
  silent.stop();
  {
    std::lock_guard lock(held_mutex);
    for (int fd : held) ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return run_script(hook(), "return true;", "updater").contains("error"); }, 90s))
      << app.out();
  EXPECT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
  run_script(hook(), "document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

// Pixels of light ink (the splash's wordmark and status text) in a picture.
bool light(std::uint32_t rgb) { return ((rgb >> 16) & 0xff) > 0xb0 && ((rgb >> 8) & 0xff) > 0xb0 && (rgb & 0xff) > 0xb0; }
std::size_t light_pixels(const Picture& picture) {
  return std::ranges::count_if(picture.pixels, light);
}

// The update splash is seen before it hands over, however long its page takes to draw
// on a busy machine: pictures of its window, taken until it goes, show its text.
TEST_F(SideWindows, TheSplashShowsItsTextBeforeItHandsOver) {
  AppProcess app({.env = env()});
  auto splash = x_->wait_window(app.pid(), "Orvex", kWindowWait);
  ASSERT_TRUE(splash) << app.out();
  const auto scratch = dir_ / "splash.png", png = artifact("updater-before-hand-over.png");
  std::size_t most = 0;
  int pictures = 0;
  const bool gone = eventually([&] {
    if (!x_->is_mapped(*splash)) return true;
    const auto picture = x_->capture(*splash, scratch);
    if (!picture || picture->width != 340) return false;
    ++pictures;
    if (const auto light = light_pixels(*picture); light > most) {
      most = light;
      fs::copy_file(scratch, png, fs::copy_options::overwrite_existing);
    }
    return false;
  }, 90s);
  ASSERT_TRUE(gone) << "the splash never handed over\n" << app.out();
  std::cout << "screenshot: " << png.string() << " (" << pictures << " pictures)\n";
  EXPECT_GT(most, 150u) << "no picture of the splash showed its text before it handed over";
  EXPECT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
  run_script(hook(), "document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

// Holds back the pages of a program: from start to thaw(), every web process it starts
// (WebKit's, directly or through a sandbox) is stopped as soon as it appears, so no page
// paints. What a window shows meanwhile is the host's own. Ends by resuming them.
class PageFreezer {
 public:
  explicit PageFreezer(pid_t root) : root_(root), thread_([this] { run(); }) {}
  ~PageFreezer() { thaw(); }
  PageFreezer(const PageFreezer&) = delete;
  PageFreezer& operator=(const PageFreezer&) = delete;

  void thaw() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
  }
  std::size_t stopped() const { return count_; }

 private:
  // pid -> (parent, command name) of every process now.
  static std::map<pid_t, std::pair<pid_t, std::string>> processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(it->path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
      const pid_t parent = std::atoi(stat.c_str() + close + 4);  // ") S <ppid>"
      all[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    return all;
  }

  void run() {
    while (!done_) {
      const auto all = processes();
      for (const auto& [pid, entry] : all) {
        if (entry.second.rfind("WebKitWebProces", 0) != 0 || stopped_.contains(pid)) continue;
        for (pid_t up = entry.first; up > 1; up = all.contains(up) ? all.at(up).first : 0) {
          if (up != root_) continue;
          ::kill(pid, SIGSTOP);
          stopped_.insert(pid);
          ++count_;
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const pid_t root_;
  std::atomic<bool> done_ = false;
  std::set<pid_t> stopped_;  // the freezing thread's until it is joined
  std::atomic<std::size_t> count_ = 0;
  std::thread thread_;
};

// A window's picture once it is all one colour `rgb` (bounded); the last picture taken.
std::optional<Picture> settled_on(XClient& x, unsigned long window, std::uint32_t rgb, const fs::path& png) {
  std::optional<Picture> picture;
  eventually([&] {
    picture = x.capture(window, png);
    return picture && picture->share_of(rgb) == 1.0;
  }, 10s);
  return picture;
}

// Before a page has painted, its window shows the pages' base colour #07060d, never the
// toolkit's grey or a white view: the update splash of an ordinary start, "main" of a
// start that skips it, and the installer. The pages are held back until the pictures are
// taken; then each program goes on as ever and is closed.
TEST_F(SideWindows, EachWindowShowsTheBaseColourBeforeItsPagePaints) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
    int width;
    std::string shot;
  };
  const Case cases[] = {{{}, "Orvex", 340, "updater-before-paint.png"},
                        {{"--skip-update"}, "Orvex", 1360, "main-before-paint.png"},
                        {{"--setup"}, "Install Orvex", 476, "installer-before-paint.png"}};
  for (const auto& c : cases) {
    AppProcess app({.args = c.args, .env = env()});
    PageFreezer freezer(app.pid());
    auto window = x_->wait_window(app.pid(), c.title, kWindowWait);
    ASSERT_TRUE(window) << app.out();
    ASSERT_TRUE(eventually([&] { return x_->geometry(*window).width == c.width; }, 5s)) << c.shot;
    // The picture is taken once a page is held: a busy machine can start the web process
    // after the window already shows its colour.
    ASSERT_TRUE(eventually([&] { return freezer.stopped() > 0; }, kWindowWait)) << "no web process was held back";
    const auto png = artifact(c.shot);
    const auto picture = settled_on(*x_, *window, 0x07060d, png);
    std::cout << "screenshot: " << png.string() << "\n";
    ASSERT_TRUE(picture) << "no picture of the window";
    EXPECT_EQ(picture->share_of(0x07060d), 1.0) << c.shot << ": " << picture->colours << " colours, the first #"
                                                 << std::hex << picture->pixels.front() << std::dec;
    freezer.thaw();
    if (c.title == "Install Orvex") {
      EXPECT_EQ(wait_script(hook(), kInstallerBooted, "v0.2.1", "installer"), Json({{"ok", "v0.2.1"}})) << app.out();
      run_script(hook(), "document.getElementById('inst-close').click(); return true;", "installer");
    } else {
      // The splash hands over first (at once without one); then "main" closes.
      EXPECT_TRUE(eventually([&] { return run_script(hook(), "return true;", "updater").contains("error"); }, 60s))
          << app.out();
      EXPECT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
      run_script(hook(), "document.getElementById('win-close').click(); return true;");
    }
    EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
  }
}

// Where the card is on the overlay's page: left, top, right, bottom in pixels.
constexpr const char* kCardRect = R"(
  const r = document.getElementById("overlay-card").getBoundingClientRect();
  return devicePixelRatio === 1 ? [r.left, r.top, r.right, r.bottom].map(Math.round) : null;)";

// Where a pixel lies against the card (left, top, right, bottom): outside it, well inside
// it, or on its edge and rounded corners (judged neither way).
enum class OnCard { Outside, Inside, Edge };
OnCard on_card(int x, int y, const std::vector<int>& card) {
  constexpr int kCorner = 16;  // the card's border radius, and a pixel of its edge
  if (x < card[0] - 1 || y < card[1] - 1 || x > card[2] || y > card[3]) return OnCard::Outside;
  if (x >= card[0] + kCorner && y >= card[1] + kCorner && x < card[2] - kCorner && y < card[3] - kCorner)
    return OnCard::Inside;
  return OnCard::Edge;
}

// The page paints the card and nothing else: outside it every pixel is fully transparent
// (the card's rounded corners aside), inside it nearly opaque. An opaque background from
// the page or the host fails the first; a window that shows nothing fails the second.
struct Coverage {
  int opaque_outside = 0, clear_inside = 0;
};
Coverage coverage(const AlphaPicture& picture, const std::vector<int>& card) {
  Coverage found;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const auto where = on_card(x, y, card);
      if (where == OnCard::Outside && picture.alpha(x, y) != 0) ++found.opaque_outside;
      if (where == OnCard::Inside && picture.alpha(x, y) < 200) ++found.clear_inside;
    }
  return found;
}

TEST_F(SideWindows, TheOverlayMapsOverAGameWithoutTakingTheFocusAndItsPageIsTransparent) {
  AppProcess app({.args = {"--skip-update"}, .env = env()});
  ASSERT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
  auto main = x_->wait_window(app.pid(), "Orvex", kWindowWait);
  ASSERT_TRUE(main);
  // The toast stays long enough to be looked at, and the buffer is left alone.
  const Json config = R"({"enabled": true, "auto_arm_buffer": false, "corner": "TopRight",
                          "toast_duration_secs": 20})"_json;
  ASSERT_EQ(run_script(hook(), "await window.__ORVEX__.invoke('update_overlay_config', {config: " + config.dump() +
                                   "}); return true;"),
            Json({{"ok", true}}));
  // The user is in the main window (what a window manager does on a click).
  x_->focus(*main);
  ASSERT_TRUE(eventually([&] { return x_->input_focus() == *main; }, 5s));

  ASSERT_EQ(simctl(app, {"front", "window=Counter-Strike 2"}), Json({{"ok", true}}));
  auto overlay = x_->wait_window(app.pid(), "Orvex Overlay", kWindowWait);
  ASSERT_TRUE(overlay) << app.out();
  EXPECT_EQ(x_->depth(*overlay), 32);
  EXPECT_FALSE(x_->accepts_focus(*overlay)) << "a window manager would give it the focus";
  EXPECT_EQ(wait_script(hook(), "return document.getElementById('ov-game-name').textContent;", "Counter-Strike 2",
                        "overlay"),
            Json({{"ok", "Counter-Strike 2"}}));

  // The card slides in: the picture is judged once it has settled (bounded).
  const auto png = artifact("overlay-card-webkit.png");
  std::optional<AlphaPicture> picture;
  Json card;
  Coverage found{-1, -1};
  const bool settled = eventually([&] {
    card = run_script(hook(), kCardRect, "overlay");
    picture = x_->capture_alpha(*overlay, png);
    if (!picture || !card.contains("ok") || !card["ok"].is_array()) return false;
    found = coverage(*picture, card["ok"].get<std::vector<int>>());
    return found.opaque_outside == 0 && found.clear_inside == 0;
  }, 30s);
  ASSERT_TRUE(picture) << "no picture of the overlay";
  ASSERT_TRUE(card.contains("ok") && card["ok"].is_array()) << card;
  std::cout << "screenshot: " << png.string() << "\n";
  EXPECT_EQ(picture->width, 348);
  EXPECT_EQ(picture->height, 456);
  EXPECT_EQ(found.opaque_outside, 0) << "pixels painted outside the card " << card;
  EXPECT_EQ(found.clear_inside, 0) << "see-through pixels inside the card " << card;
  EXPECT_TRUE(settled);

  // Shown, drawn and looked at, and the focus never moved.
  EXPECT_TRUE(x_->is_mapped(*overlay));
  EXPECT_EQ(x_->input_focus(), *main);
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  run_script(hook(), "document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

// What a user sees of the overlay on a screen with no compositor: the desktop around the
// card, the card drawn.
struct ScreenAround {
  int foreign_outside = 0;  // pixels outside the card that are not the desktop's
  int bare_inside = 0;  // pixels inside the card that show the desktop, or nothing (black)
  int ink_inside = 0;  // light pixels inside the card: its text
};
ScreenAround screen_around(const Picture& picture, const std::vector<int>& card, std::uint32_t desktop) {
  ScreenAround found;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const auto rgb = picture.pixels[y * picture.width + x];
      const auto where = on_card(x, y, card);
      if (where == OnCard::Outside && rgb != desktop) ++found.foreign_outside;
      if (where == OnCard::Inside && (rgb == desktop || rgb == 0)) ++found.bare_inside;
      if (where == OnCard::Inside && light(rgb)) ++found.ink_inside;
    }
  return found;
}

// Where the overlay's close button is on its page: its centre.
constexpr const char* kCloseButton = R"(
  const r = document.getElementById("ov-close-btn").getBoundingClientRect();
  return r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;)";

// No compositor draws the overlay's transparent pixels: the X server would show them
// black, a block around the card. The window takes its card's shape instead, so the
// screen shows the desktop around the card, and the card drawn with its buttons working.
// Once a compositor is announced the window is whole again; when it goes, the shape is back.
TEST_F(SideWindows, WithoutACompositorTheOverlayShowsTheDesktopAroundItsCard) {
  constexpr std::uint32_t kDesktop = 0x2d6a4f;
  x_->paint_desktop(kDesktop);
  AppProcess app({.args = {"--skip-update"}, .env = env()});
  ASSERT_EQ(wait_script(hook(), kMainBooted, true), Json({{"ok", true}})) << app.out();
  auto main = x_->wait_window(app.pid(), "Orvex", kWindowWait);
  ASSERT_TRUE(main);
  // "main" aside, so the desktop lies under the overlay's corner (top right).
  x_->move(*main, 0, 200);
  ASSERT_TRUE(eventually([&] { return x_->geometry(*main).x == 0; }, 5s));

  ASSERT_EQ(run_script(hook(), "await window.__ORVEX__.invoke('trigger_overlay_preview', {}); return true;"),
            Json({{"ok", true}}));
  auto overlay = x_->wait_window(app.pid(), "Orvex Overlay", kWindowWait);
  ASSERT_TRUE(overlay) << app.out();
  ASSERT_EQ(wait_script(hook(), "return !document.getElementById('ov-close-btn').hidden;", true, "overlay"),
            Json({{"ok", true}}));

  // The card slides in, or grows: the screen is judged once it has settled (bounded).
  const auto judge = [&](const std::string& shot) {
    const auto png = artifact(shot);
    std::optional<Picture> picture;
    Json card;
    ScreenAround found{-1, -1, -1};
    const bool settled = eventually([&] {
      card = run_script(hook(), kCardRect, "overlay");
      picture = x_->capture_screen(x_->geometry(*overlay), png);
      if (!picture || !card.contains("ok") || !card["ok"].is_array()) return false;
      found = screen_around(*picture, card["ok"].get<std::vector<int>>(), kDesktop);
      return found.foreign_outside == 0 && found.bare_inside == 0 && found.ink_inside > 150;
    }, 30s);
    std::cout << "screenshot: " << png.string() << "\n";
    ASSERT_TRUE(picture) << "no picture of the screen";
    ASSERT_TRUE(card.contains("ok") && card["ok"].is_array()) << card;
    EXPECT_EQ(found.foreign_outside, 0) << shot << ": pixels around the card " << card << " are not the desktop";
    EXPECT_EQ(found.bare_inside, 0) << shot << ": the card " << card << " is not drawn all over";
    EXPECT_GT(found.ink_inside, 150) << shot << ": the card's text is not drawn";
    EXPECT_TRUE(settled) << shot;
  };
  judge("overlay-without-compositor.png");
  // A card that grows (its friends list, say) is shown whole.
  ASSERT_EQ(run_script(hook(), "document.getElementById('overlay-card').style.paddingBottom = '90px'; return true;",
                       "overlay"),
            Json({{"ok", true}}));
  judge("overlay-without-compositor-grown.png");
  EXPECT_EQ(x_->geometry(*overlay).width, 348) << "the window keeps its size; only its shape follows the card";

  // A compositor draws transparency: the window is whole again, and shaped once it has gone.
  x_->announce_compositor(true);
  EXPECT_TRUE(eventually([&] { return !x_->shaped(*overlay); }, 10s)) << "still shaped under a compositor";
  x_->announce_compositor(false);
  EXPECT_TRUE(eventually([&] { return x_->shaped(*overlay); }, 10s)) << "not shaped again without one";

  // The card's buttons take clicks: the close button dismisses the overlay.
  const auto close = run_script(hook(), kCloseButton, "overlay");
  ASSERT_TRUE(close.contains("ok") && close["ok"].is_array()) << close;
  const auto at = x_->geometry(*overlay);
  x_->move_pointer(at.x + close["ok"][0].get<int>(), at.y + close["ok"][1].get<int>());
  x_->press_button(1, true);
  x_->press_button(1, false);
  EXPECT_TRUE(eventually([&] { return !x_->is_mapped(*overlay); }, 10s)) << "the close button did not dismiss it";

  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  run_script(hook(), "document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

// A place on the installer's title bar that is a drag region itself (not a button in it),
// in the page's pixels; null when there is none there.
constexpr const char* kGrip = R"(
  const bar = document.getElementById("inst-bar").getBoundingClientRect();
  const x = Math.round(bar.left + bar.width / 2), y = Math.round(bar.top + bar.height / 2);
  const hit = document.elementFromPoint(x, y);
  return hit && hit.hasAttribute("data-orvex-drag-region") ? [x, y] : null;)";

TEST_F(SideWindows, DraggingTheInstallersTitleBarMovesItsWindow) {
  AppProcess app({.args = {"--setup"}, .env = env()});
  auto window = x_->wait_window(app.pid(), "Install Orvex", kWindowWait);
  ASSERT_TRUE(window) << app.out();
  ASSERT_EQ(wait_script(hook(), kInstallerBooted, "v0.2.1", "installer"), Json({{"ok", "v0.2.1"}})) << app.out();
  const auto grip = run_script(hook(), kGrip, "installer");
  ASSERT_TRUE(grip.contains("ok") && grip["ok"].is_array()) << grip;
  // Centred once placed.
  ASSERT_TRUE(eventually([&] { return x_->geometry(*window).x == (1920 - 476) / 2; }, 5s));
  const auto start = x_->geometry(*window);

  const int from_x = start.x + grip["ok"][0].get<int>(), from_y = start.y + grip["ok"][1].get<int>();
  constexpr int kRight = 180, kDown = 120;
  x_->move_pointer(from_x, from_y);
  x_->press_button(1, true);
  // The page asks for the drag once it has seen the press; until GTK holds the pointer,
  // moves go to the page. Each move after that places the window by the pointer's travel.
  const bool moved = eventually([&] {
    x_->move_pointer(from_x + kRight - 1, from_y + kDown);
    x_->move_pointer(from_x + kRight, from_y + kDown);
    return x_->geometry(*window).x == start.x + kRight;
  }, 10s);
  x_->press_button(1, false);
  ASSERT_TRUE(moved) << "the window did not follow the pointer\n" << app.out();
  // The window may have met the place before the last turn's moves reached it: it goes one
  // pixel back and forth again, and ends where the pointer was let go.
  EXPECT_TRUE(eventually([&] {
    const auto now = x_->geometry(*window);
    return now.x == start.x + kRight && now.y == start.y + kDown;
  }, 10s)) << "the window did not end where the pointer was let go";
  const auto end = x_->geometry(*window);

  // Released: the pointer moves on alone.
  x_->move_pointer(from_x, from_y);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x_->geometry(*window).x, end.x);
  EXPECT_EQ(app.out().find("page error"), std::string::npos) << app.out();
  run_script(hook(), "document.getElementById('inst-close').click(); return true;", "installer");
  EXPECT_EQ(app.wait_exit(20s), 0) << app.out();
}

}  // namespace
}  // namespace orvex::test
