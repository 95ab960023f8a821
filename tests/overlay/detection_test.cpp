// The overlay's game test: whole image names and their stems, never parts of a name.
#include <gtest/gtest.h>

#include "overlay/detection.hpp"
#include "overlay/game_tables.hpp"
#include "overlay_rig.hpp"
#include "replay/capture/unicode_case.hpp"

namespace orvex::overlay {
namespace {

using nlohmann::json;
using test::rect;

// Each detect() call replaces the whole desktop, so the cases of a test can't affect one another.
// Process 500 owns the only window, and its handle and id go straight to detect_game.
struct Detection : test::DesktopTest {
  // One window of one process on a 1920x1080 monitor.
  static std::optional<std::string> detect(const std::string& image, const std::string& title, json window_rect,
                                           settings::CaptureTarget target = settings::PrimaryMonitor{},
                                           bool protected_process = false) {
    auto handles = use_desktop(
        {{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}}}},
         {"processes", {{{"pid", 500}, {"image", image}, {"protected", protected_process}}}},
         {"windows", {{{"pid", 500}, {"title", title}, {"rect", window_rect}}}}});
    return detect_game(handles.at(0), 500, target);
  }
};

TEST_F(Detection, ImageNamesMatchWholeOrAsStemsAndNearMissesAreNoGame) {
  // This window does not cover the monitor, so the full-screen rule can't apply and only the image
  // name can make it a game.
  const json windowed = rect(100, 100, 1280, 720);
  struct Case {
    const char* image;
    const char* title;
    std::optional<std::string> game;
  };
  // The result is the table's name for the game, not the window title: "League of Legends (TM)
  // Client" gives "League of Legends". Case and a missing ".exe" don't matter, but a suffix does:
  // bg3_dx11 is known and bg3_dx12 is not. For javaw.exe the title decides as well, since many
  // programs share that image.
  const Case cases[] = {
      {"C:\\Games\\cs2.exe", "Counter-Strike 2", "Counter-Strike 2"},
      {"C:\\Games\\CS2.EXE", "Counter-Strike 2", "Counter-Strike 2"},
      {"C:\\Games\\cs2", "Counter-Strike 2", "Counter-Strike 2"},
      {"C:\\Games\\bg3_dx11.exe", "Baldur's Gate 3", "Baldur's Gate 3"},
      {"C:\\Games\\r5apex_dx12.exe", "Apex Legends", "Apex Legends"},
      {"C:\\Games\\FortniteClient-Win64-Shipping_EAC.exe", "Fortnite", "Fortnite"},
      {"C:\\Games\\League of Legends.exe", "League of Legends (TM) Client", "League of Legends"},
      {"C:\\Java\\javaw.exe", "Minecraft 1.20.4", "Minecraft"},
      // Near misses: parts of names, and the Java runtime running something else.
      {"C:\\Tools\\encoder.exe", "Encoder", std::nullopt},
      {"C:\\Tools\\cs2go.exe", "cs2go", std::nullopt},
      {"C:\\Tools\\mycs2.exe", "mycs2", std::nullopt},
      {"C:\\Tools\\decode.exe", "decode", std::nullopt},
      {"C:\\Java\\javaw.exe", "IntelliJ IDEA", std::nullopt},
      {"C:\\Games\\bg3_dx12.exe", "Baldur's Gate 3", std::nullopt},
      {"C:\\Games\\cs2.exe.bak", "Counter-Strike 2", std::nullopt},
      // A known game without a title is not detected.
      {"C:\\Games\\cs2.exe", "", std::nullopt},
      {"C:\\Games\\cs2.exe", "   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.image, c.title, windowed), c.game) << c.image << " / " << c.title;
}

TEST_F(Detection, AWindowCoveringItsMonitorIsAGameByItsTitleUnlessItsProgramIsIgnored) {
  const json full = rect(0, 0, 1920, 1080);
  // The program is not a known game, so its title becomes the name, with the outer spaces removed.
  EXPECT_EQ(detect("C:\\Games\\MyGame.exe", "  My Game  ", full), "My Game");
  // One pixel row short of the monitor's height is already not full screen.
  EXPECT_EQ(detect("C:\\Games\\MyGame.exe", "My Game", rect(0, 0, 1920, 1079)), std::nullopt);
  EXPECT_EQ(detect("C:\\Browser\\chrome.exe", "YouTube", full), std::nullopt);
  // A protected process has no image name: only the full-screen test is left.
  EXPECT_EQ(detect("C:\\Games\\cs2.exe", "Counter-Strike 2", rect(0, 0, 800, 600), settings::PrimaryMonitor{}, true),
            std::nullopt);
  EXPECT_EQ(detect("C:\\Games\\cs2.exe", "Counter-Strike 2", full, settings::PrimaryMonitor{}, true),
            "Counter-Strike 2");
}

TEST_F(Detection, TheWindowCaptureTargetComesBeforeTheIgnoredPrograms) {
  const settings::CaptureTarget docs = settings::WindowByTitle{"DOCS"};
  // The target's text matches inside the title without regard to case, and the whole title is
  // returned. It wins although chrome.exe is an ignored program and the window is small.
  EXPECT_EQ(detect("C:\\Browser\\chrome.exe", "Google Docs - Chrome", rect(0, 0, 800, 600), docs),
            "Google Docs - Chrome");
  // With no "docs" in the title, the target doesn't apply and the same program is no game again.
  EXPECT_EQ(detect("C:\\Browser\\chrome.exe", "Mail - Chrome", rect(0, 0, 800, 600), docs), std::nullopt);
}

TEST(OverlayGameTable, EveryRowIsLowerCaseAndTheTitleWordsAreLowerCase) {
  for (const auto& row : OVERLAY_GAME_TABLE) {
    // Names from the desktop match in any case, as CS2.EXE does above, so the table must hold the
    // folded form: a row with a capital letter could fail to match without any error. The check
    // uses the capture code's own lower_case.
    EXPECT_EQ(replay::capture::lower_case(row.image), row.image);
    EXPECT_EQ(replay::capture::lower_case(row.title_word), row.title_word);
  }
}

}  // namespace
}  // namespace orvex::overlay
