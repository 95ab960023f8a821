// The virtual desktop: the built-in desktop, the desktop file, and the window services
// the product reads from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/adapters.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/windows.hpp"
#include "platform/sim_support.hpp"

namespace orvex::platform {
namespace {

using nlohmann::json;

// The desktop is one shared object for the whole process, so each test puts the built-in one back
// when it ends.
class Desktop : public ::testing::Test {
 protected:
  void TearDown() override {
    sim::desktop().reset(sim::default_desktop());
    sim::clear_failures();
  }

  static void use(const json& file) {
    auto state = sim::desktop_from_json(file);
    // ASSERT_TRUE leaves only this helper. On a refused file the desktop stays as it was and the
    // calling test carries on.
    ASSERT_TRUE(state) << state.error();
    sim::desktop().reset(std::move(*state));
  }
};

TEST_F(Desktop, TheBuiltInDesktopHasOneMonitorAGameInTheForegroundAndAnNvidiaAdapter) {
  // TearDown runs only after a test, so the first test to run cannot count on it for the built-in
  // desktop.
  sim::desktop().reset(sim::default_desktop());
  auto monitors = enum_display_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  auto info = monitor_info(monitors->front());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(info->primary);
  // With this fallback a point outside every monitor gives the null monitor, so a match means that
  // (0, 0) really lies on the screen.
  EXPECT_EQ(monitor_from_point({0, 0}, MonitorFallback::MONITOR_DEFAULTTONULL), monitors->front());

  const auto game = foreground_window();
  EXPECT_EQ(window_text(game), u"Counter-Strike 2");
  EXPECT_NE(window_process_id(game), current_process_id());
  EXPECT_EQ(process_image_path(window_process_id(game), 512).value_or(u""),
            u"C:\\Games\\Counter-Strike 2\\game\\bin\\win64\\cs2.exe");
  EXPECT_EQ(window_rect(game).value_or(Rect{}), (Rect{0, 0, 1920, 1080}));
  // Masking keeps just these two bits, so both must be set and other style bits do not matter.
  EXPECT_EQ(window_style(game) & (WS_POPUP | WS_VISIBLE), WS_POPUP | WS_VISIBLE);

  const auto adapters = enum_adapters();
  ASSERT_GE(adapters.size(), 1u);
  EXPECT_EQ(adapters.front().vendor_id, 0x10DEu);
}

TEST_F(Desktop, AFileDescribesMonitorsWindowsProcessesAndTheApplicationsOwnWindows) {
  // The second monitor lies to the left of the first, hence the negative x. The pid "self" stands
  // for the test process, and ex_style is written as a hexadecimal string.
  use(json::parse(R"({
    "monitors": [
      {"rect": {"x": 0, "y": 0, "width": 2560, "height": 1440}, "dpi": 144, "refresh_hz": 144},
      {"rect": {"x": -1920, "y": 0, "width": 1920, "height": 1080}, "work": {"x": -1920, "y": 0, "width": 1920, "height": 1040}}
    ],
    "processes": [{"pid": 7, "image": "C:\\Windows\\notepad.exe"}, {"pid": 9, "image": "C:\\x\\anticheat.exe", "protected": true}],
    "windows": [
      {"title": "Orvex", "pid": "self", "rect": {"x": 10, "y": 10, "width": 1100, "height": 720}},
      {"title": "Untitled - Notepad", "class": "Notepad", "pid": 7, "rect": {"x": -1500, "y": 100, "width": 800, "height": 600}, "minimized": true},
      {"title": "Tool", "pid": 9, "rect": {"x": 0, "y": 0, "width": 200, "height": 100}, "ex_style": "0x80"}
    ],
    "foreground": "Untitled - Notepad",
    "adapters": [{"vendor": "amd"}],
    "keys_down": [160]
  })"));
  auto windows = enum_child_windows(desktop_window());
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 3u);
  // Windows are listed in file order. Naming the second one as the foreground does not move it to
  // the front of the list.
  const auto own = (*windows)[0], notepad = (*windows)[1], tool = (*windows)[2];
  EXPECT_EQ(window_process_id(own), current_process_id());
  EXPECT_EQ(foreground_window(), notepad);
  EXPECT_TRUE(is_iconic(notepad));
  // A minimised window has an empty client area. The fallback differs from an empty rectangle, so
  // a failed call cannot pass for one.
  EXPECT_EQ(client_rect(notepad).value_or(Rect{1, 1, 1, 1}), Rect{});
  EXPECT_EQ(window_class_name(notepad), "Notepad");
  EXPECT_EQ(window_ex_style(tool), WS_EX_TOOLWINDOW);
  // Process 9 is marked as protected in the file, so its image path is withheld although the
  // process exists.
  EXPECT_EQ(test::code_of(process_image_path(9, 512)), E_ACCESSDENIED);

  auto monitors = *enum_display_monitors();
  EXPECT_TRUE(monitor_info(monitors[0])->primary);  // the one at (0, 0)
  // The file gives a position and a size, while Rect holds edges: left -1920 plus width 1920 makes
  // the right edge 0.
  EXPECT_EQ(monitor_info(monitors[1])->work, (Rect{-1920, 0, 0, 1040}));
  EXPECT_EQ(monitor_dpi(monitors[0]).value_or(0), 144u);
  EXPECT_EQ(monitor_refresh_rate(monitors[0]).value_or(0), 144u);
  // The window spans x from -1500 to -700, inside the left monitor, and is matched there even
  // while minimised.
  EXPECT_EQ(monitor_from_window(notepad, MonitorFallback::MONITOR_DEFAULTTONULL), monitors[1]);
  EXPECT_EQ(monitor_from_point({5000, 5000}, MonitorFallback::MONITOR_DEFAULTTONULL), kNullMonitor);
  EXPECT_EQ(monitor_from_point({5000, 5000}, MonitorFallback::MONITOR_DEFAULTTOPRIMARY), monitors[0]);
  EXPECT_EQ(enum_adapters().front().vendor_id, 0x1002u);
  EXPECT_TRUE(sim::desktop().key_down(160));
}

// QueryFullProcessImageNameW fills the caller's buffer, terminating null included; window
// titles are kept as UTF-16, unpaired surrogates and all.
TEST_F(Desktop, ImagePathsMustFitTheBufferAndTitlesKeepTheirUtf16Units) {
  // The folder has 3 + 502 + 1 = 506 characters. With "a.exe" the path has 511, which fits 512
  // with its null; with "ab.exe" it has 512 and needs a buffer of 513.
  const std::string folder = "C:\\" + std::string(502, 'g') + "\\";
  use({{"processes", {{{"pid", 7}, {"image", folder + "a.exe"}}, {{"pid", 8}, {"image", folder + "ab.exe"}}}},
       {"windows", {{{"title", "T"}, {"pid", 7}, {"rect", {{"width", 800}, {"height", 600}}}}}}});
  ASSERT_EQ(folder.size() + 5, 511u);
  EXPECT_EQ(process_image_path(7, 512).value_or(u"").size(), 511u);
  EXPECT_EQ(test::code_of(process_image_path(8, 512)), HRESULT_INSUFFICIENT_BUFFER);
  EXPECT_EQ(process_image_path(8, 513).value_or(u"").size(), 512u);

  // The file names no foreground window, so the only window has it.
  const auto window = foreground_window();
  const std::u16string title{u'G', char16_t(0xD800), u'!'};
  ASSERT_TRUE(sim::desktop().set_window_title(window, title));
  EXPECT_EQ(window_text(window), title);
  EXPECT_EQ(window_text_length(window), 3);
  // JSON text is UTF-8, which cannot hold an unpaired surrogate, so the export writes the
  // replacement character U+FFFD in its place. The stored title keeps the original unit, as
  // checked above.
  EXPECT_EQ(sim::desktop_to_json(sim::desktop().snapshot())["windows"][0]["title"], "G\xEF\xBF\xBD!");
}

TEST_F(Desktop, ABadFileIsRefusedWithTheFieldNamed) {
  struct Case {
    const char* file;
    const char* names;
  };
  // Each text is valid JSON, so parsing succeeds and the refusal comes from the desktop reader.
  // The second string must appear in the error message.
  for (const auto& c : std::vector<Case>{
           {R"({"monitors": [{"dpi": 96}]})", "rect"},
           {R"({"monitors": [{"rect": {"width": 10, "height": 10}, "content": "moving"}]})", "content"},
           {R"({"windows": [{"title": "a", "rect": {"width": 1, "height": 1}}]})", "pid"},
           {R"({"windows": [{"pid": 1, "rect": {"width": 1, "height": 1}}], "foreground": "nope"})", "foreground"},
           {R"({"adapters": [{"vendor": "matrox"}]})", "vendor"},
           {R"({"processes": [{"pid": 0}]})", "pid"},
           {R"({"windows": "none"})", "windows"},
       }) {
    auto state = sim::desktop_from_json(json::parse(c.file));
    ASSERT_FALSE(state) << c.file;
    EXPECT_NE(state.error().find(c.names), std::string::npos) << state.error();
  }
}

TEST_F(Desktop, TheEnvironmentNamesTheDesktopFile) {
  // The process id in the name keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("orvex-desktop-" + std::to_string(getpid()) + ".json");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is read.
  std::ofstream(path) << R"({"monitors": [{"rect": {"width": 800, "height": 600}}]})";
  ::setenv("ORVEX_SIM_DESKTOP", path.c_str(), 1);
  auto state = sim::desktop_from_env();
  ::setenv("ORVEX_SIM_DESKTOP", (path.string() + ".missing").c_str(), 1);
  auto missing = sim::desktop_from_env();
  ::unsetenv("ORVEX_SIM_DESKTOP");
  // Cleaning up before the assertions means that a failing one leaves neither the file nor the
  // variable behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->monitors.front().rect, (Rect{0, 0, 800, 600}));
  // The file replaces the built-in desktop and is not merged with it, so the built-in game window
  // is absent.
  EXPECT_TRUE(state->windows.empty());
  EXPECT_FALSE(missing);
}

TEST_F(Desktop, ChangesMoveTheForegroundAsWindowsComeAndGo) {
  use(json::parse(R"({
    "monitors": [{"rect": {"width": 1920, "height": 1080}}],
    "processes": [{"pid": 7, "image": "C:\\a.exe"}, {"pid": 8, "image": "C:\\b.exe"}],
    "windows": [{"title": "A", "pid": 7, "rect": {"width": 800, "height": 600}},
                {"title": "B", "pid": 8, "rect": {"width": 800, "height": 600}}]
  })"));
  auto& d = sim::desktop();
  const auto a = enum_child_windows(desktop_window())->at(0), b = enum_child_windows(desktop_window())->at(1);
  // Without a named foreground the first window in the file gets it.
  EXPECT_EQ(foreground_window(), a);
  ASSERT_TRUE(d.bring_to_front(b));
  EXPECT_EQ(foreground_window(), b);
  EXPECT_EQ(enum_child_windows(desktop_window())->front(), b);
  ASSERT_TRUE(d.set_window_state(b, std::nullopt, true, std::nullopt));  // minimised: focus moves on
  EXPECT_EQ(foreground_window(), a);
  ASSERT_TRUE(d.end_process(7));  // its window closes with it
  EXPECT_FALSE(is_window(a));
  // B is still open, but it is minimised and so does not receive the focus when A goes.
  EXPECT_EQ(foreground_window(), kNullWindow);
  // The window already closed with its process, so closing it again reports failure.
  EXPECT_FALSE(d.close_window(a));
  EXPECT_FALSE(d.open_window(sim::Window{.title = u"C", .pid = 12345}));  // no such process
  // The numbers are edges, so this window is 1280 by 720. Its rectangle can be set and read back
  // while it is minimised.
  ASSERT_TRUE(d.set_window_rect(b, Rect{10, 20, 1290, 740}));
  EXPECT_EQ(window_rect(b).value_or(Rect{}), (Rect{10, 20, 1290, 740}));
}

TEST_F(Desktop, InjectedFailuresReachTheWindowServices) {
  // Failures are keyed by the name of the Windows function. The count of 1 uses each up on the
  // next call, so the second call of each pair succeeds.
  sim::inject_failure("EnumDisplayMonitors", E_OUTOFMEMORY, 1);
  sim::inject_failure("GetWindowRect", E_ACCESSDENIED, 1);
  EXPECT_EQ(test::code_of(enum_display_monitors()), E_OUTOFMEMORY);
  EXPECT_TRUE(enum_display_monitors());
  EXPECT_EQ(test::code_of(window_rect(foreground_window())), E_ACCESSDENIED);
  EXPECT_TRUE(window_rect(foreground_window()));
}

}  // namespace
}  // namespace orvex::platform
