// The capture-source list (monitors and windows with their fallbacks) and the preview
// still (its size rule, its target resolution, the GDI objects it releases, and the
// virtual desktop's changing content showing in it).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gdi.hpp"
#include "platform/sim/test_pattern.hpp"
#include "runtime/clock.hpp"
#include "replay/capture/capture_component.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "replay/sources/capture_sources.hpp"
#include "replay/sources/preview.hpp"

namespace orvex::replay::sources {
namespace {

using nlohmann::json;
using test::rect;
namespace p = orvex::platform;
namespace sim = orvex::platform::sim;

class CaptureSourcesTest : public test::DesktopTest {
 protected:
  // Builds two monitors side by side and six windows, of which three are expected in the list.
  // Program Manager, Narrow (100 pixels wide) and the window of pid "self" must be left out, while
  // Tool at 120x80 stays. The second monitor names no refresh rate, so its expected 60 comes from
  // a default.
  void SetUp() override {
    windows_ = use_desktop(
        {{"monitors",
          {{{"rect", rect(0, 0, 1920, 1080)}, {"primary", true}, {"refresh_hz", 144}},
           {{"rect", rect(1920, 0, 2560, 1080)}}}},
         {"processes", {{{"pid", 7}, {"image", "C:\\Windows\\System32\\notepad.exe"}}, {{"pid", 9}, {"image", "C:\\x\\Tool.EXE"}}}},
         {"windows",
          {{{"title", "  Untitled - Notepad  "}, {"pid", 7}, {"rect", rect(10, 20, 800, 600)}},
           {{"title", "Notepad"}, {"pid", 7}, {"rect", rect(2000, 100, 400, 300)}},
           {{"title", "Program Manager"}, {"pid", 9}, {"rect", rect(0, 0, 1920, 1080)}},
           {{"title", "Narrow"}, {"pid", 9}, {"rect", rect(0, 0, 100, 600)}},
           {{"title", "Own window"}, {"pid", "self"}, {"rect", rect(0, 0, 800, 600)}},
           {{"title", "Tool"}, {"pid", 9}, {"rect", rect(0, 0, 120, 80)}}}},
         {"adapters", {{{"vendor", "nvidia"}, {"name", "NVIDIA GeForce RTX 4070"}}}}});
  }
  // Handles in the order the windows are written in SetUp, so index 0 is the Untitled window and 1
  // the one titled exactly Notepad. Reordering that list breaks the title search test.
  std::vector<p::WindowHandle> windows_;
};

TEST_F(CaptureSourcesTest, ListsMonitorsAndCapturableWindowsInOrderWithTheirKeys) {
  const auto listed = serialize_capture_sources(enumerate_capture_sources());
  const auto expected = nlohmann::ordered_json::parse(R"({
    "monitors": [
      {"index":0,"name":"Virtual Monitor 1","gpu":"NVIDIA GeForce RTX 4070","width":1920,"height":1080,"refresh_hz":144,"is_primary":true},
      {"index":1,"name":"Virtual Monitor 2","gpu":"NVIDIA GeForce RTX 4070","width":2560,"height":1080,"refresh_hz":60,"is_primary":false}],
    "windows": [
      {"title":"Untitled - Notepad","process_name":"notepad.exe","width":800,"height":600},
      {"title":"Notepad","process_name":"notepad.exe","width":400,"height":300},
      {"title":"Tool","process_name":"Tool.EXE","width":120,"height":80}]})");
  // Comparing the dumped text fixes the order of keys and entries as well as the values. The title
  // written with spaces around it must come out trimmed.
  EXPECT_EQ(listed.dump(), expected.dump());
}

TEST_F(CaptureSourcesTest, MissingDetailsTakeTheirFallbacks) {
  struct Case {
    const char* call;
    // How many calls in a row fail. With 2, a function called once per monitor fails for the
    // second monitor too, which is the entry checked.
    int times;
    const char* field;
    json value;
  };
  // Failures hit the monitors in order; the second monitor's entry is checked.
  const std::vector<Case> cases = {
      {"GetMonitorInfoW", 2, "name", "Display 2"},  // no device name, no friendly name
      {"GetMonitorInfoW", 2, "gpu", "GPU Display"},
      {"GetMonitorInfoW", 2, "refresh_hz", 60},
      {"DisplayConfigGetDeviceInfo", 8, "name", "\\\\.\\DISPLAY2"},  // the device name itself
      {"QueryDisplayConfig", 2, "name", "\\\\.\\DISPLAY2"},
      {"EnumDisplayDevicesW", 2, "gpu", "GPU Display"},
      {"EnumDisplaySettingsW", 6, "width", 1920},
      {"EnumDisplaySettingsW", 6, "height", 1080},
  };
  for (const auto& c : cases) {
    // Drops failures the previous case did not use up. Without this they would hit this case's
    // calls and a fallback could show for the wrong reason.
    sim::clear_failures();
    sim::inject_failure(c.call, p::E_FAIL, c.times);
    const auto listed = serialize_capture_sources(enumerate_capture_sources());
    EXPECT_EQ(listed["monitors"][1][c.field], c.value) << c.call << " " << c.field;
  }
  sim::clear_failures();
  sim::inject_failure("GetModuleBaseNameW", p::E_ACCESSDENIED);
  // Only the first window's entry is read, since the injected failure meets the first process name
  // lookup. The window stays in the list under a generic name instead of being dropped.
  EXPECT_EQ(enumerate_capture_sources().windows.at(0).process_name, "Application");
  sim::inject_failure("EnumDisplayMonitors", p::E_FAIL);
  sim::inject_failure("EnumChildWindows", p::E_FAIL);
  // Failed enumerations give two empty arrays, not an error, so a caller cannot tell them from a
  // desktop with nothing to list.
  EXPECT_EQ(serialize_capture_sources(enumerate_capture_sources()).dump(), R"({"monitors":[],"windows":[]})");
}

TEST_F(CaptureSourcesTest, MonitorNamesMatchTheDeviceNameTrimmedAndIgnoringCase) {
  EXPECT_EQ(query_monitor_names(" \\\\.\\display2 "), "Virtual Monitor 2");
  EXPECT_EQ(query_monitor_names("\\\\.\\DISPLAY9"), std::nullopt);
}

TEST_F(CaptureSourcesTest, AWindowTitledExactlySoWinsOverAnEarlierOneContainingTheTitle) {
  // Window 0 comes first and contains "Notepad", but window 1 equals it and wins. "Untitled"
  // equals no title, so the search settles for the window containing it.
  EXPECT_EQ(capture::find_window_by_title("Notepad"), windows_[1]);
  EXPECT_EQ(capture::find_window_by_title("Untitled"), windows_[0]);
}

// The height is 854 * h / w, held between 240 and 540. 1920x1080 gives 480.4, so 480; 1080x1920
// gives 1518, so 540; 10000x16 gives 1.4, so 240.
TEST(PreviewHeight, FollowsTheSourceShapeWithin240And540) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cases = {
      {1920, 1080, 480}, {2560, 1080, 360}, {1080, 1920, 540}, {3840, 1080, 240}, {16, 16, 540}, {10000, 16, 240}};
  for (auto [w, h, expected] : cases) EXPECT_EQ(preview_height(w, h), expected) << w << "x" << h;
}

// Copies the bytes because BMP header fields such as those at 2 and 22 are not aligned to 4. There
// is no bounds check: four bytes must exist from `at` on, so callers check the size first where it
// may vary.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bmp, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bmp.data() + at, 4);
  return v;
}

// The pixel at (x, y) counted from the top of the picture.
std::uint32_t pixel(const std::vector<std::uint8_t>& bmp, std::uint32_t x, std::uint32_t y) {
  const auto h = u32_at(bmp, 22);
  // BMP rows are stored bottom up after 54 header bytes, and 3416 is 854 * 4, so this holds only
  // for stills of the full width. At height 480, pixel (0, 0) starts at 54 + 479 * 3416 = 1636318.
  return u32_at(bmp, 54 + (h - 1 - y) * 3416 + x * 4);
}

class PreviewTest : public CaptureSourcesTest {
 protected:
  // Runs after each test of this fixture, so success and failure paths alike must have released
  // their device contexts and bitmaps by the time the still is returned.
  void TearDown() override {
    const auto live = p::live_gdi_objects();
    EXPECT_EQ(live.device_contexts, 0);
    EXPECT_EQ(live.bitmaps, 0);
    CaptureSourcesTest::TearDown();
  }
};

TEST_F(PreviewTest, EachTargetPreviewsItsRectangleAtTheWidthOf854) {
  struct Case {
    settings::CaptureTarget target;
    std::uint32_t height;
    const char* what;
  };
  // The fallback called the whole screen has the primary monitor's shape: 1920x1080 gives 480.
  // Both monitors together, 4480x1080, would give 205 and be raised to 240. The 400x300 window
  // would give 640 and is cut to 540.
  const std::vector<Case> cases = {
      {settings::PrimaryMonitor{}, 480, "primary 1920x1080"},
      {settings::MonitorByIndex{1}, 360, "second monitor 2560x1080"},
      {settings::MonitorByIndex{5}, 480, "no such monitor: the whole screen"},
      {settings::WindowByTitle{"Notepad"}, 540, "the window titled exactly (400x300 gives 640)"},
      {settings::WindowByTitle{"Gone"}, 480, "no such window: the whole screen"},
      {settings::ActiveGame{}, 480, "no game: the primary monitor"},
  };
  for (const auto& c : cases) {
    auto bmp = render_preview_bmp(c.target);
    ASSERT_TRUE(bmp) << c.what << ": " << bmp.error();
    // An assertion, not an expectation, because the header reads below would run past the end of a
    // still that is too short.
    ASSERT_EQ(bmp->size(), 54 + 3416 * c.height) << c.what;
    EXPECT_EQ(std::string(bmp->begin(), bmp->begin() + 2), "BM");
    const std::vector<std::uint32_t> header = {u32_at(*bmp, 2),  u32_at(*bmp, 10), u32_at(*bmp, 14),
                                               u32_at(*bmp, 18), u32_at(*bmp, 22), u32_at(*bmp, 26),
                                               u32_at(*bmp, 30), u32_at(*bmp, 34)};
    // In order: file size, offset of the pixels, header size, width, height, planes with bits per
    // pixel, compression and image size. The sixth joins two 16-bit fields, 1 plane and 32 bits.
    // The positive height marks the rows as bottom up.
    const std::vector<std::uint32_t> expected = {54 + 3416 * c.height, 54, 40, 854, c.height, 1 | (32 << 16), 0,
                                                 3416 * c.height};
    EXPECT_EQ(header, expected) << c.what;
  }
}

TEST_F(PreviewTest, AStillAskedNarrowerIsMadeAtThatWidthWithinTheSameShareOfHeights) {
  struct Case {
    settings::CaptureTarget target;
    std::uint32_t asked, width, height;
    const char* what;
  };
  // The limits shrink with the width. For 400x300 at 270 the shape gives 202, but 540 * 270 / 854
  // = 170 caps it. For 1920x1080 at 270 the result 151.9 is cut to 151, not rounded. A width of 0
  // is raised to 16, and 5000 is lowered to 854.
  const std::vector<Case> cases = {
      {settings::PrimaryMonitor{}, 270, 270, 151, "1920x1080 at a layer's 270 pixels"},
      {settings::WindowByTitle{"Notepad"}, 270, 270, 170, "400x300 stops at 540/854 of the width"},
      {settings::MonitorByIndex{1}, 427, 427, 180, "2560x1080 at half the width"},
      {settings::PrimaryMonitor{}, 0, 16, 9, "no width: the smallest still"},
      {settings::PrimaryMonitor{}, 5000, 854, 480, "wider than the preview: the full width"},
  };
  for (const auto& c : cases) {
    auto bmp = render_preview_bmp(c.target, c.asked);
    ASSERT_TRUE(bmp) << c.what << ": " << bmp.error();
    // Rows of 4-byte pixels need no padding at any width, so the size is a plain product: 270 * 4
    // * 151 = 163080 bytes, plus 54 for the headers.
    const std::uint32_t image = c.width * 4 * c.height;
    ASSERT_EQ(bmp->size(), 54 + image) << c.what;
    const std::vector<std::uint32_t> header = {u32_at(*bmp, 2), u32_at(*bmp, 18), u32_at(*bmp, 22), u32_at(*bmp, 34)};
    EXPECT_EQ(header, (std::vector<std::uint32_t>{54 + image, c.width, c.height, image})) << c.what;
  }
}

TEST_F(PreviewTest, AWindowIsDrawnWholeAndAScreenRectangleShowsWhatLiesOverIt) {
  auto window = render_preview_bmp(settings::WindowByTitle{"Untitled"});
  auto screen = render_preview_bmp(settings::PrimaryMonitor{});
  ASSERT_TRUE(window && screen);
  // The window fills its own still; on the screen it covers the top-left only.
  EXPECT_EQ(pixel(*window, 0, 0), pixel(*window, 853, 539));
  // Still pixel (10, 20) is about (22, 45) on the 1920x1080 screen, inside the window that starts
  // at (10, 20) and measures 800x600. The last pixel, (853, 479), is far outside it.
  EXPECT_EQ(pixel(*screen, 10, 20), pixel(*window, 0, 0));
  EXPECT_NE(pixel(*screen, 853, 479), pixel(*window, 0, 0));
}

// The still's rows top first, as the test pattern's reader takes them.
std::optional<std::uint32_t> pattern_number(const std::vector<std::uint8_t>& bmp) {
  // The pattern reader takes rows top first, so the loop turns the bottom-up picture over. An
  // empty answer means that no pattern was found. The picture must be 854 wide, as the row size is
  // fixed.
  const auto h = u32_at(bmp, 22);
  std::vector<std::byte> rows(static_cast<std::size_t>(3416) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(rows.data() + static_cast<std::size_t>(y) * 3416, bmp.data() + 54 + (h - 1 - y) * 3416, 3416);
  return p::sim::read_test_pattern_bgra(rows.data(), 3416, 854, h);
}

TEST_F(PreviewTest, AChangingMonitorShowsThePatternOfTheRefreshNowAndWindowsStayOverIt) {
  use_desktop({{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}, {"primary", true}, {"content", "changing"},
                              {"refresh_hz", 60}},
                             {{"rect", rect(1920, 0, 1920, 1080)}}}},
               {"processes", {{{"pid", 7}, {"image", "C:\\Windows\\notepad.exe"}}}},
               {"windows", {{{"title", "Corner"}, {"pid", 7}, {"rect", rect(1700, 900, 220, 180)}}}}});
  runtime::ManualClock clock;
  sim::desktop().set_clock(&clock);
  // The desktop holds a plain pointer to the local clock. This object is declared after the clock,
  // so it is destroyed before it and detaches the pointer, also when an assertion leaves the test
  // early.
  struct Restore {
    ~Restore() { sim::desktop().set_clock(nullptr); }
  } restore;
  auto first = render_preview_bmp(settings::PrimaryMonitor{});
  clock.advance(std::chrono::milliseconds(500));
  auto later = render_preview_bmp(settings::PrimaryMonitor{});
  auto still = render_preview_bmp(settings::MonitorByIndex{1});
  ASSERT_TRUE(first && later && still);
  const auto a = pattern_number(*first), b = pattern_number(*later);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*b - *a, 30u);  // half a second at 60 Hz
  // The second monitor asks for no changing content, so its still must carry no readable number.
  EXPECT_FALSE(pattern_number(*still));
  // The window in the corner covers the pattern there.
  auto window = render_preview_bmp(settings::WindowByTitle{"Corner"});
  ASSERT_TRUE(window);
  // The window ends exactly at the monitor's lower right corner. Scaled by 854 / 1920 it covers
  // the still from about x 756 and y 400, so the last pixel belongs to it and not to the pattern.
  EXPECT_EQ(pixel(*later, 853, 479), pixel(*window, 0, 0));
}

TEST_F(PreviewTest, FailuresAnswerTheirTextsAndReleaseWhatWasMade) {
  struct Case {
    const char* call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GetDC", "GetDC failed"},
      {"CreateCompatibleDC", "CreateCompatibleDC failed"},
      {"CreateDIBSection", "CreateDIBSection failed: Not enough memory resources are available to complete this "
                           "operation. (0x8007000E)"},
  };
  // Failures are not cleared between cases: each must be used up by its own render, or an earlier
  // text would answer for a later call. Only the CreateDIBSection text carries the system message
  // and code.
  for (const auto& c : cases) {
    sim::inject_failure(c.call, p::E_OUTOFMEMORY);
    auto bmp = render_preview_bmp(settings::PrimaryMonitor{});
    ASSERT_FALSE(bmp) << c.call;
    EXPECT_EQ(bmp.error(), c.text);
  }
  // A window that cannot be printed falls back to the screen's copy of its rectangle.
  sim::inject_failure("PrintWindow", p::E_FAIL);
  auto printed = render_preview_bmp(settings::WindowByTitle{"Untitled"});
  ASSERT_TRUE(printed);
  // The fallback keeps the window's shape: 854 * 600 / 800 = 640, cut to 540.
  EXPECT_EQ(printed->size(), 54u + 3416 * 540);
}

}  // namespace
}  // namespace orvex::replay::sources
