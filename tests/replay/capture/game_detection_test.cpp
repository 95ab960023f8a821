// Game detection: which windows are games and what they are called.
#include <gtest/gtest.h>

#include "replay/capture/desktop_fixture.hpp"
#include "replay/capture/capture_component.hpp"
#include "replay/capture/game_detection.hpp"

namespace orvex::replay::capture {
namespace {

using nlohmann::json;
using test::rect;

// Each check builds a desktop of its own, so no window from an earlier case can affect a later
// one.
class GameDetection : public test::DesktopTest {
 protected:
  // One window of one process on a 1920x1080 monitor.
  static std::optional<std::string> detect(json window, const std::string& image, bool protected_process = false) {
    // The default pid matches the one process listed below. A case that sets "self" keeps it and
    // so ignores the image it was given.
    if (!window.contains("pid")) window["pid"] = 500;
    if (!window.contains("title")) window["title"] = "Some Title";
    auto handles = use_desktop({{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}}}},
                                {"processes", {{{"pid", 500}, {"image", image}, {"protected", protected_process}}}},
                                {"windows", {window}}});
    // If the desktop is rejected the list is empty, and at() throws instead of reading past its
    // end.
    return detect_game_window(handles.at(0));
  }
};

TEST_F(GameDetection, KnownGamesAreNamedFromTheTableAndOthersOnlyWhenFullScreen) {
  struct Case {
    const char* what;
    json window;
    std::string image;
    std::optional<std::string> name;
  };
  // Known games count at any size that is not too small; other programs must cover 95 percent of
  // the monitor each way, which is 1824 of 1920 and 1026 of 1080. The refused windows mostly use
  // cs2.exe, so their size, style or state is what rules them out and not an unknown name. The
  // maximised window passes with 1040 of 1080 lines, about 96 percent.
  const std::vector<Case> cases = {
      {"a known game in a window", {{"rect", rect(0, 0, 1280, 720)}}, "C:\\cs2\\cs2.exe", "Counter-Strike 2"},
      {"an image that extends a table name, in capitals",
       {{"rect", rect(0, 0, 1280, 720)}}, "D:\\Epic\\FortniteClient-Win64-Shipping-EAC.exe", "Fortnite"},
      {"the first table entry that matches wins", {{"rect", rect(0, 0, 1280, 720)}}, "C:\\javaw-cs2.exe", "Minecraft"},
      {"a non-game program, even full screen", {{"rect", rect(0, 0, 1920, 1080)}}, "C:\\VS Code\\Code.exe", std::nullopt},
      {"95 % of the monitor both ways", {{"rect", rect(48, 27, 1824, 1026)}}, "C:\\Games\\MyGame.exe", "MyGame"},
      {"one pixel narrower", {{"rect", rect(0, 0, 1823, 1026)}}, "C:\\Games\\MyGame.exe", std::nullopt},
      {"one pixel lower", {{"rect", rect(0, 0, 1824, 1025)}}, "C:\\Games\\MyGame.exe", std::nullopt},
      {"too narrow for a game, even a known one", {{"rect", rect(0, 0, 319, 1080)}}, "C:\\cs2.exe", std::nullopt},
      {"too low for a game", {{"rect", rect(0, 0, 1920, 239)}}, "C:\\cs2.exe", std::nullopt},
      {"minimised", {{"rect", rect(0, 0, 1920, 1080)}, {"minimized", true}}, "C:\\cs2.exe", std::nullopt},
      {"hidden", {{"rect", rect(0, 0, 1920, 1080)}, {"visible", false}}, "C:\\cs2.exe", std::nullopt},
      {"a tool window", {{"rect", rect(0, 0, 1920, 1080)}, {"ex_style", 0x80}}, "C:\\cs2.exe", std::nullopt},
      {"a child window", {{"rect", rect(0, 0, 1920, 1080)}, {"style", 0x40000000}}, "C:\\cs2.exe", std::nullopt},
      {"no title", {{"rect", rect(0, 0, 1920, 1080)}, {"title", ""}}, "C:\\cs2.exe", std::nullopt},
      {"our own window", {{"rect", rect(0, 0, 1920, 1080)}, {"pid", "self"}}, "C:\\cs2.exe", std::nullopt},
      // Named after the program, never after the title (which may show a document's name).
      {"a maximised ordinary window covering the work area",
       {{"rect", rect(0, 0, 1920, 1040)}, {"maximized", true}, {"title", "Salaries 2026.xlsx - Excel"}},
       "C:\\Program Files\\Microsoft Office\\EXCEL.EXE", "EXCEL"},
      {"a program name with letters beyond ASCII", {{"rect", rect(0, 0, 1920, 1080)}}, "C:\\Spiele\\Über Spiel.exe",
       "Über Spiel"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.window, c.image), c.name) << c.what;
}

TEST_F(GameDetection, AProcessThatCannotBeOpenedIsAGameOnlyWhenFullScreenAndThenNamedGame) {
  // The image is a known game, but its name cannot be read, so the table is of no help. Size alone
  // decides, and the fixed name "Game" takes the place of the program's.
  EXPECT_EQ(detect({{"rect", rect(0, 0, 1920, 1080)}}, "C:\\cs2.exe", true), "Game");
  EXPECT_EQ(detect({{"rect", rect(0, 0, 1280, 720)}}, "C:\\cs2.exe", true), std::nullopt);
  EXPECT_EQ(detect_game_window(platform::kNullWindow), std::nullopt);
}

TEST_F(GameDetection, AFailingWindowCallMakesTheWindowNoGame) {
  // Without the failure this window would be a game, as it fills the monitor. The program is not
  // in the table, so the result depends on the comparison with the monitor.
  for (const char* call : {"GetWindowRect", "GetClientRect", "GetMonitorInfoW"}) {
    platform::sim::inject_failure(call, platform::E_ACCESSDENIED, 1);
    EXPECT_EQ(detect({{"rect", rect(0, 0, 1920, 1080)}}, "C:\\Games\\MyGame.exe"), std::nullopt) << call;
    // Keeps a failure that was not used up from reaching the next call in the list.
    platform::sim::clear_failures();
  }
}

TEST_F(GameDetection, ImageNamesAreTheFileNameInFullUnicodeLowerCase) {
  use_desktop({{"processes",
                {{{"pid", 1}, {"image", "C:\\Games\\İSTANBUL.EXE"}},
                 {{"pid", 2}, {"image", "NoFolder.Exe"}},
                 {{"pid", 3}, {"image", ""}},
                 {{"pid", 4}, {"image", "C:\\x\\y.exe"}, {"protected", true}}}}});
  EXPECT_EQ(get_process_image_name(1), "i\u0307stanbul.exe");  // İ lower-cases to i and a combining dot
  EXPECT_EQ(get_process_image_name(2), "nofolder.exe");
  EXPECT_EQ(get_process_image_name(3), std::nullopt);
  EXPECT_EQ(get_process_image_name(4), std::nullopt);
  // Neither 0 nor 99 is among the processes; a missing process gives no name, just like an empty
  // path or a process that cannot be opened.
  EXPECT_EQ(get_process_image_name(0), std::nullopt);
  EXPECT_EQ(get_process_image_name(99), std::nullopt);
}

TEST_F(GameDetection, AnImagePathLongerThanTheBufferGivesNoName) {
  // Three characters for the drive, 502 for the folder and one backslash make 506. "a.exe" brings
  // that to 511, which leaves room for the null; "ab.exe" makes 512 and leaves none.
  const std::string folder = "C:\\" + std::string(502, 'g') + "\\";
  use_desktop({{"processes", {{{"pid", 1}, {"image", folder + "a.exe"}}, {{"pid", 2}, {"image", folder + "ab.exe"}}}}});
  EXPECT_EQ(get_process_image_name(1), "a.exe");  // 511 units and the null fill the 512
  EXPECT_EQ(get_process_image_name(2), std::nullopt);
  // The known game behind a path too long is only a game when full screen, named "Game".
  const std::string cs2 = "C:\\" + std::string(510, 'g') + "\\cs2.exe";
  EXPECT_EQ(detect({{"rect", rect(0, 0, 1280, 720)}}, cs2), std::nullopt);
  EXPECT_EQ(detect({{"rect", rect(0, 0, 1920, 1080)}}, cs2), "Game");
}

TEST_F(GameDetection, ATitleWithAnUnpairedSurrogateIsATitleAndIsFoundWithTheReplacementCharacter) {
  auto handles = use_desktop({{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}}}},
                              {"processes", {{{"pid", 3}, {"image", "C:\\cs2.exe"}}}},
                              {"windows", {{{"title", "x"}, {"pid", 3}, {"rect", rect(0, 0, 1280, 720)}}}}});
  // Set directly as UTF-16, because the JSON text cannot carry half a surrogate pair. The title is
  // one invalid unit long, and that still counts as having a title.
  ASSERT_TRUE(platform::sim::desktop().set_window_title(handles[0], std::u16string{char16_t(0xDC00)}));
  EXPECT_EQ(detect_game_window(handles[0]), "Counter-Strike 2");
  ASSERT_TRUE(platform::sim::desktop().set_window_title(handles[0], std::u16string{u'A', char16_t(0xD800), u'B'}));
  EXPECT_EQ(find_window_by_title("A\uFFFDB"), handles[0]);
  // The lone unit is replaced and not left out, so the letters around it do not become neighbours.
  EXPECT_FALSE(find_window_by_title("AB"));
}

TEST_F(GameDetection, FindingAGameTakesTheFirstGameInEnumerationOrder) {
  // Each window before the last fails for a different reason: the first fills the monitor but runs
  // a non-game program, the second is a known game but only 300 pixels wide. The search has to go
  // past both.
  auto handles = use_desktop(
      {{"monitors", {{{"rect", rect(0, 0, 1920, 1080)}}}},
       {"processes",
        {{{"pid", 1}, {"image", "C:\\notepad.exe"}}, {{"pid", 2}, {"image", "C:\\r5apex.exe"}},
         {{"pid", 3}, {"image", "C:\\cs2.exe"}}}},
       {"windows",
        {{{"title", "Notes"}, {"pid", 1}, {"rect", rect(0, 0, 1920, 1080)}},
         {{"title", "Apex"}, {"pid", 2}, {"rect", rect(0, 0, 300, 300)}},
         {{"title", "CS"}, {"pid", 3}, {"rect", rect(0, 0, 1280, 720)}}}}});
  auto found = find_game_window();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, handles[2]);
  EXPECT_EQ(found->name, "Counter-Strike 2");
  // The desktop still holds the game, so an empty result comes from the failed enumeration alone;
  // it is treated as finding no game.
  platform::sim::inject_failure("EnumChildWindows", platform::E_FAIL, 1);
  EXPECT_FALSE(find_game_window());
}

}  // namespace
}  // namespace orvex::replay::capture
