// The product's window calls on real GTK windows: the host in this process, on an
// Xvfb display of the test's own, checked as the X server sees the windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "framework/app.hpp"
#include "framework/gtk/gtk_host.hpp"
#include "framework/gtk/x11_client.hpp"
#include "overlay/watcher.hpp"
#include "process/xvfb.hpp"
#include "runtime/runtime.hpp"

namespace orvex::test {
std::span<const runtime::EmbeddedAsset> gtk_fixture_pages();
}

namespace orvex::framework::gtk {
namespace {

using namespace std::chrono_literals;
using test::XClient;
using test::XvfbDisplay;

// Shares one Xvfb display across the suite but builds a new profile, host, loop and App for each
// test, so windows and events of one test do not reach the next. Tests act through open and
// request, then ask the X server through x_ inside pump, since GTK's work gets done while the main
// context is iterated.
class WindowCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both early returns leave display_ null; SetUp then decides whether that means a skip or a
    // failure.
    if (!XvfbDisplay::available()) return;
    display_ = XvfbDisplay::start(1280, 800);
    if (!display_) return;
    // Before GTK starts in this process.
    for (const auto& [name, value] : display_->env()) setenv(name.c_str(), value.c_str(), 1);
    // Keeps GTK from loading its accessibility bridge, which would look for a session bus.
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    // A machine without Xvfb skips the test, while an Xvfb that is installed but did not start
    // fails it.
    if (!XvfbDisplay::available())
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the desktop host's tests need a display";
    ASSERT_TRUE(display_) << "Xvfb did not start";
    char pattern[] = "/tmp/orvex-gtk-profile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    profile_ = pattern;
    host_ = std::make_unique<GtkHost>(Options{profile_ / "data", profile_ / "cache"});
    loop_ = std::make_unique<UiLoop>(true);
    Context context;
    context.assets = runtime::AssetTable(test::gtk_fixture_pages());
    app_ = std::make_unique<App>(std::move(context), *host_, *loop_, runtime::Runtime::global());
    // Registered before start, so that events from the start onwards are recorded too.
    app_->on_window_event([this](App&, const WindowEvent& e) { events_.push_back(e.kind); });
    ASSERT_TRUE(app_->start());
    // A connection apart from GDK's own: it reads what the server holds, not what the toolkit has
    // cached.
    auto client = XClient::open(display_->name(), display_->cookie());
    ASSERT_TRUE(client);
    x_.emplace(std::move(*client));
  }

  void TearDown() override {
    // The App goes first because it was built on the host and the loop; the profile directory is
    // removed last, once nothing built on it remains.
    app_.reset();
    host_.reset();
    loop_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }

  // Runs the UI loop until `ready` holds (bounded).
  bool pump(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // FALSE means the call does not block: pending work is drained first, then the condition is
      // checked, then the thread sleeps 5 ms. A condition that does not hold therefore costs the
      // whole limit, which a test can use to let the loop run for a set time.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (ready()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Builds the window and waits until the X server shows it.
  unsigned long open(const WindowConfig& config) {
    EXPECT_TRUE(app_->build_window(config));
    std::optional<unsigned long> window;
    // The window is found by this process's id and its exact title, so windows open at the same
    // time need different titles. If it does not appear, the expectation fails and the result is
    // 0, which callers check before going on.
    EXPECT_TRUE(pump([&] { return (window = x_->find_window(getpid(), config.title)).has_value(); }));
    return window.value_or(0);
  }

  void request(const std::string& label, WindowRequest r) {
    // The label must name a window that exists, as the result of get_window is used at once. A
    // refused request ends this helper with a failure, but the calling test goes on.
    auto done = app_->get_window(label)->request(std::move(r));
    ASSERT_TRUE(done) << done.error();
  }

  bool has_geometry(unsigned long w, test::WindowGeometry want) {
    auto g = x_->geometry(w);
    return g.x == want.x && g.y == want.y && g.width == want.width && g.height == want.height;
  }

  static inline std::unique_ptr<XvfbDisplay> display_;
  std::filesystem::path profile_;
  std::unique_ptr<GtkHost> host_;
  std::unique_ptr<UiLoop> loop_;
  std::unique_ptr<App> app_;
  std::optional<XClient> x_;
  // Kinds in order of arrival, from whichever window sent them.
  std::vector<WindowEventKind> events_;
};

// The pages carry the application's mark (orvex-icon.svg): every window shows it as its
// icon, drawn at the sizes a desktop picks from.
TEST_F(WindowCalls, EveryWindowCarriesTheApplicationIcon) {
  const auto main = open({.label = "main", .page = "missing.html", .title = "Orvex iconed", .width = 300, .height = 200});
  ASSERT_NE(main, 0u);
  // Compared as a list, so the pictures must also come in this order, smallest first.
  const std::vector<std::pair<int, int>> sizes{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  EXPECT_TRUE(pump([&] { return x_->icon_sizes(main) == sizes; })) << "icon pictures: " << x_->icon_sizes(main).size();
}

TEST_F(WindowCalls, AnOverlayIsTransparentAboveOthersOutOfTheTaskBarAndCanLetClicksThrough) {
  WindowConfig c{.label = "overlay", .page = "missing.html", .title = "Orvex overlay", .width = 400, .height = 300};
  c.x = 100;
  c.y = 50;
  c.focus = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  const auto w = open(c);
  ASSERT_NE(w, 0u);
  // A depth of 32 bits gives the window an alpha channel, without which it could not be
  // transparent.
  EXPECT_EQ(x_->depth(w), 32);
  EXPECT_TRUE(has_geometry(w, {100, 50, 400, 300}));
  EXPECT_FALSE(x_->decorated(w));
  const auto states = x_->states(w);
  EXPECT_TRUE(states.contains("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(states.contains("_NET_WM_STATE_SKIP_TASKBAR"));

  request("overlay", request::SetIgnoreCursorEvents{true});
  // An empty input region lets clicks fall to whatever lies beneath; after the second request at
  // least one rectangle must be back.
  EXPECT_TRUE(pump([&] { return x_->input_rectangles(w) == 0; }));
  request("overlay", request::SetIgnoreCursorEvents{false});
  EXPECT_TRUE(pump([&] { return x_->input_rectangles(w) > 0; }));
}

TEST_F(WindowCalls, TheInGameOverlayMapsWithoutTakingTheFocus) {
  const auto main = open({.label = "main", .page = "missing.html", .title = "Orvex front", .width = 300, .height = 200});
  ASSERT_NE(main, 0u);
  // With no window manager on the display the test gives the focus itself, so that there is a
  // focus the overlay could take.
  x_->focus(main);
  auto focused = [&](const std::string& label) { return app_->window_state(label).value_or(WindowState{}).focused; };
  ASSERT_TRUE(pump([&] { return focused("main"); }));

  // Built without open, because here the showing is a request of its own and the title comes from
  // the product's configuration.
  ASSERT_TRUE(app_->build_window(overlay::overlay_window_config()));
  request("overlay", request::Show{});
  std::optional<unsigned long> w;
  ASSERT_TRUE(pump([&] { return (w = x_->find_window(getpid(), "Orvex Overlay")).has_value(); }));
  EXPECT_FALSE(x_->accepts_focus(*w));
  EXPECT_TRUE(x_->accepts_focus(main));
  EXPECT_TRUE(x_->states(*w).contains("_NET_WM_STATE_ABOVE"));
  // Some turns of the loop later the focus is still where it was.
  pump([] { return false; }, 300ms);
  // Checked twice: as the X server reports the focus and as the App's state has it.
  EXPECT_EQ(x_->input_focus(), main);
  EXPECT_TRUE(focused("main"));
  EXPECT_FALSE(focused("overlay"));
}

TEST_F(WindowCalls, PositionSizeVisibilityAndDestroyFollowTheCalls) {
  WindowConfig c{.label = "main", .page = "index.html", .title = "Orvex calls", .width = 640, .height = 480};
  c.x = 10;
  c.y = 20;
  const auto w = open(c);
  ASSERT_NE(w, 0u);
  request("main", request::SetPosition{300, 200});
  EXPECT_TRUE(pump([&] { return has_geometry(w, {300, 200, 640, 480}); }));
  request("main", request::SetSize{500, 350});
  EXPECT_TRUE(pump([&] { return has_geometry(w, {300, 200, 500, 350}); }));
  request("main", request::Hide{});
  EXPECT_TRUE(pump([&] { return !x_->is_mapped(w); }));
  request("main", request::Show{});
  EXPECT_TRUE(pump([&] { return x_->is_mapped(w); }));

  request("main", request::Destroy{});
  // The false asks for unmapped windows too: the wait ends when the window is gone, not when it is
  // merely hidden.
  EXPECT_TRUE(pump([&] { return !x_->find_window(getpid(), "Orvex calls", false); }));
  EXPECT_FALSE(app_->get_window("main"));
  // Moving, resizing, hiding and showing must have reported nothing, so the list holds the one
  // event.
  EXPECT_EQ(events_, std::vector{WindowEventKind::Destroyed});
  // The test's X helpers outlive the window: a query of it answers empty and counts an
  // error instead of ending the test.
  EXPECT_EQ(x_->title(w), "");
  EXPECT_FALSE(x_->is_mapped(w));
  EXPECT_GT(x_->errors(), 0);
}

// What the user or the window manager does reaches the App's state. The display has
// no window manager: the test does what one does (resizes the window, moves the input
// focus, writes _NET_WM_STATE), outside the product's own calls.
TEST_F(WindowCalls, TheWindowManagersChangesReachTheAppsState) {
  WindowConfig c{.label = "main", .page = "missing.html", .title = "Orvex state", .width = 640, .height = 480};
  const auto w = open(c);
  const auto other = open({.label = "other", .page = "missing.html", .title = "Orvex other", .width = 200, .height = 100});
  ASSERT_TRUE(w && other);
  auto state = [&](const std::string& label) { return app_->window_state(label).value_or(WindowState{}); };

  x_->resize(w, 800, 500);
  EXPECT_TRUE(pump([&] { return state("main").width == 800 && state("main").height == 500; }));

  x_->focus(w);
  EXPECT_TRUE(pump([&] { return state("main").focused; }));
  x_->focus(other);
  EXPECT_TRUE(pump([&] { return !state("main").focused && state("other").focused; }));

  struct Step {
    std::vector<std::string> states;
    bool maximized, minimized;
  };
  const Step steps[] = {
      {{"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, true, false},
      {{"_NET_WM_STATE_HIDDEN"}, false, true},
      {{}, false, false},
  };
  // Each step replaces the whole property, so the second step also has to clear the maximized flag
  // left by the first, and the empty list has to clear both.
  for (const auto& step : steps) {
    x_->set_states(w, step.states);
    EXPECT_TRUE(pump([&] {
      const auto s = state("main");
      return s.maximized == step.maximized && s.minimized == step.minimized;
    })) << ::testing::PrintToString(step.states);
  }
  EXPECT_EQ(x_->errors(), 0);
}

TEST_F(WindowCalls, AWindowThatCannotBeResizedHasItsConfiguredSizeAndMinimumSizesAreHints) {
  WindowConfig fixed{.label = "updater", .page = "missing.html", .title = "Orvex fixed", .width = 340, .height = 390};
  fixed.resizable = false;
  fixed.center = true;
  const auto a = open(fixed);
  // Centred on the 1280 by 800 display, the window starts at x = 470 and y = 205.
  EXPECT_TRUE(has_geometry(a, {(1280 - 340) / 2, (800 - 390) / 2, 340, 390}));
  // The product may still size it.
  request("updater", request::SetSize{300, 320});
  // The corner stays at 470, 205: a new size does not centre the window again, which would have
  // put it at 490, 240.
  EXPECT_TRUE(pump([&] { return has_geometry(a, {(1280 - 340) / 2, (800 - 390) / 2, 300, 320}); }));

  WindowConfig limited{.label = "main", .page = "missing.html", .title = "Orvex limited", .width = 700, .height = 500};
  limited.min_width = 600;
  limited.min_height = 400;
  const auto b = open(limited);
  // The minimum is published as a hint for the window manager, separate from the 700 by 500 the
  // window was asked to open with.
  EXPECT_EQ(x_->min_size(b), std::pair(600, 400));
  EXPECT_TRUE(x_->decorated(b));
}

}  // namespace
}  // namespace orvex::framework::gtk
