// Where the installation lives, how paths compare, the registry values and the shortcuts.
#include <gtest/gtest.h>

#include <fstream>

#include "installer/layout.hpp"
#include "installer/registration.hpp"
#include "installer/shortcut.hpp"
#include "installer/support.hpp"
#include "platform/sim/shell_link_sim.hpp"

namespace orvex::installer {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::kRunPath;
using test::kUninstallPath;

// googletest builds a new fixture for each test, so the profile folder is emptied and remade each
// time and its destructor puts back any variable a test changes through set().
struct Layout : ::testing::Test, test::SandboxedProfile {};

TEST_F(Layout, TheInstallFolderFallsBackToTheTemporaryFolderWithoutAUsableLocalAppData) {
  const auto temp = fs::temp_directory_path() / "Orvex";
  struct Case {
    std::optional<std::string> local;
    fs::path expected;
  };
  // Only a value that is unset, blank or not valid UTF-8 falls back to the temporary folder.
  // Blanks are looked for but not trimmed: the second row keeps its leading space as part of the
  // path.
  for (const auto& c : std::vector<Case>{{local().string(), install_dir()},
                                         {" " + local().string(), fs::path(" " + local().string()) / "Orvex"},
                                         {std::nullopt, temp},
                                         {" \t", temp},
                                         {"", temp},
                                         {"/tmp/\xff", temp}}) {
    set("LOCALAPPDATA", c.local);
    EXPECT_EQ(get_install_dir(), c.expected) << c.local.value_or("(unset)");
    EXPECT_EQ(get_installed_exe_path(), c.expected / "Orvex.exe");
  }
}

TEST_F(Layout, ShortcutsNeedTheirFolderVariables) {
  // There is no temporary-folder fallback here. A link whose variable is unset or not valid UTF-8
  // comes back empty, and each link depends on its own variable.
  auto paths = get_shortcut_paths();
  EXPECT_EQ(paths.desktop, desktop_link());
  EXPECT_EQ(paths.start_menu, start_menu_link());
  set("USERPROFILE", std::nullopt);
  set("APPDATA", "/tmp/\xfe");
  // The paths must be fetched again, because the first result was worked out from the old
  // environment.
  paths = get_shortcut_paths();
  EXPECT_FALSE(paths.desktop);
  EXPECT_FALSE(paths.start_menu);
}

TEST(PathsEqualIgnoreCase, OnlyAsciiCaseIsIgnored) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The comparison is of text, not of locations: a trailing separator, a forward slash or a "."
  // component makes two spellings of one folder unequal, and Ä differs from ä because only A to Z
  // are folded.
  for (const auto& c : std::vector<Case>{{"C:\\Users\\Ann\\AppData\\Local\\Orvex", "c:\\users\\ANN\\appdata\\local\\orvex", true},
                                         {"C:\\Apps\\Orvex", "C:\\Apps\\Orvex\\", false},
                                         {"C:\\Apps\\Orvex", "C:/Apps/Orvex", false},
                                         {"C:\\Apps\\.\\Orvex", "C:\\Apps\\Orvex", false},
                                         {"C:\\Äpps", "C:\\äpps", false},
                                         {"C:\\\xff", "C:\\\xfe", true},  // both become U+FFFD
                                         {"Orvex.exe", "ORVEX.EXE", true}}) {
    EXPECT_EQ(paths_equal_ignore_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// The simulated registry keeps its state inside the sandbox, so a test starts without keys from
// another, and failures left injected are cleared when the fixture goes.
struct Registration : ::testing::Test, test::SandboxedProfile {};

TEST_F(Registration, TheUninstallEntryHoldsTheTenValuesAndKeepsOthers) {
  fs::create_directories(install_dir());
  // The temporary stream closes at the end of this statement, so all 1,048,576 bytes are on disk
  // before the size is taken; divided by 1024 they give the EstimatedSize of 1024 below.
  std::ofstream(exe()) << std::string(1048576, 'x');
  auto key = platform::create_registry_key(platform::RegistryRoot::CurrentUser, kUninstallKey);
  ASSERT_TRUE(key);
  // Written first, this value shows that the entry is added to an existing key without clearing
  // it. It also takes index 0 in the order checked further down.
  ASSERT_TRUE(set_registry_string(*key, u"Comments", "kept"));
  ASSERT_TRUE(write_uninstall_entry(exe(), "0.2.1"));

  const auto entry = registry_key(kUninstallPath);
  ASSERT_TRUE(entry);
  // The whole object is compared, so an extra value fails the test just as a missing one does.
  EXPECT_EQ(*entry, (json{{"Comments", "kept"},
                          {"DisplayName", "Orvex"},
                          {"DisplayVersion", "0.2.1"},
                          {"Publisher", "Orvex Studio"},
                          {"URLInfoAbout", product_site()},
                          {"DisplayIcon", exe().string() + ",0"},
                          {"InstallLocation", install_dir().string()},
                          {"UninstallString", "\"" + exe().string() + "\" --uninstall"},
                          {"NoModify", 1},
                          {"NoRepair", 1},
                          {"EstimatedSize", 1024}}));
  EXPECT_TRUE(product_site().starts_with("https://"));
  EXPECT_EQ(product_site().find('/', 8), std::string::npos);
  // The byte layout: UTF-16LE with the terminating NUL, and the order written.
  const auto observed = platform::sim::registry_to_json()["HKEY_CURRENT_USER"];
  // The test creates a single key, so the last one is the uninstall key. "Comments" is at 0, which
  // puts the ten written values at 1 to 10.
  const auto& values = observed.back()["values"];
  EXPECT_EQ(values[1]["name"], "DisplayName");
  EXPECT_EQ(values[1]["data"], "4f0072007600650078000000");
  EXPECT_EQ(values[10]["name"], "EstimatedSize");
  // A DWORD is stored low byte first: 1024 is 0x00000400, hence 00 04 00 00.
  EXPECT_EQ(values[10]["data"], "00040000");
}

TEST_F(Registration, EstimatedSizeIsWholeKibAtLeastOneOr4500Unknown) {
  fs::create_directories(install_dir());
  std::ofstream(exe()) << std::string(500, 'x');
  // 500 / 1024 rounds down to 0 and is raised to 1.
  EXPECT_EQ(estimated_size_kib(exe()), 1u);
  std::ofstream(exe()) << std::string(2047, 'x');
  // Opening the stream again truncates the file, so it holds 2047 bytes, not 2547. That is one
  // byte short of 2 KiB and still counts as 1.
  EXPECT_EQ(estimated_size_kib(exe()), 1u);
  EXPECT_EQ(estimated_size_kib(install_dir() / "missing.exe"), 4500u);
}

TEST_F(Registration, AValueThatFailsIsSkippedAndOnlyTheKeyFailsTheEntry) {
  // The injected failure hits one call only: the first value written, DisplayName, is lost and the
  // nine after it still arrive.
  platform::sim::inject_failure("RegSetValueExW", 5);
  ASSERT_TRUE(write_uninstall_entry(exe(), "0.2.1"));
  const auto entry = registry_key(kUninstallPath);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->contains("DisplayName"));
  EXPECT_EQ(entry->size(), 9u);
  // No executable was created in this test, so the size is the fallback for an unreadable file.
  EXPECT_EQ((*entry)["EstimatedSize"], 4500);

  platform::sim::inject_failure("RegCreateKeyExW", 5);
  // Win32 error 5 appears as the HRESULT 0x80070005, which is 0x80070000 with the code in its low
  // 16 bits.
  EXPECT_EQ(write_uninstall_entry(exe(), "0.2.1").error(), "RegCreateKeyW failed: Access is denied. (0x80070005)");
  // This creation succeeds because the failure injected above was used up by the call before it.
  auto run = platform::create_registry_key(platform::RegistryRoot::CurrentUser, u"Software\\Test");
  platform::sim::inject_failure("RegSetValueExW", 5);
  EXPECT_EQ(set_registry_dword(*run, u"Count", 3).error(), "RegSetValueExW(Count) failed: Access is denied. (0x80070005)");
}

TEST_F(Registration, AutostartWritesTheQuotedPathOrRemovesTheValue) {
  apply_autostart(exe(), false);  // nothing to remove: no error, the key exists
  EXPECT_EQ(registry_key(kRunPath), json::object());
  apply_autostart(exe(), true);
  // The quotes keep a path with spaces together as one program name when the value is run as a
  // command line.
  EXPECT_EQ(registry_key(kRunPath), (json{{"Orvex", "\"" + exe().string() + "\""}}));
  apply_autostart(exe(), false);
  EXPECT_EQ(registry_key(kRunPath), json::object());
}

struct Shortcuts : ::testing::Test, test::SandboxedProfile {};

TEST_F(Shortcuts, ALinkTargetsTheExecutableInItsFolderWithTheProductsDescription) {
  ASSERT_TRUE(create_shortcut(desktop_link(), exe(), install_dir()));
  auto link = platform::sim::read_shell_link(desktop_link());
  ASSERT_TRUE(link) << link.error();
  // All fields of the record are compared at once, so a field set by mistake is noticed too.
  EXPECT_EQ(*link, (platform::sim::ShellLinkRecord{exe().string(), install_dir().string(), "",
                                                   "Orvex \u2014 Zero-Copy Instant Replay & Clip Studio", exe().string(), 0}));
}

TEST_F(Shortcuts, EachFailingStepIsNamedAndTheApartmentIsLeft) {
  // Each name serves twice: it selects the call that fails and it must open the error message.
  for (const std::string step : {"CoCreateInstance(ShellLink)", "SetPath", "SetWorkingDirectory", "SetDescription",
                                 "SetIconLocation", "QueryInterface(IPersistFile)", "IPersistFile::Save"}) {
    platform::sim::inject_failure(step, static_cast<std::int32_t>(platform::E_ACCESSDENIED));
    EXPECT_EQ(create_shortcut(desktop_link(), exe(), install_dir()).error(),
              step + " failed: Access is denied. (0x80070005)");
    // Creating a link object without an apartment must report CO_E_NOTINITIALIZED. Any other
    // result would mean the failed step returned without leaving the apartment it had entered.
    EXPECT_EQ(platform::create_shell_link().error(), platform::CO_E_NOTINITIALIZED) << "apartment left after " << step;
  }
  // Not even the failure in the save step may leave a link file behind.
  EXPECT_FALSE(fs::exists(desktop_link()));
  // A file where the folder should be.
  std::ofstream(root / "home" / "Blocked") << "";
  // The parent of the link is a regular file, so its folder cannot be made. Only the prefix is
  // compared, since the rest describes the particular failure.
  const auto error = create_shortcut(root / "home" / "Blocked" / "Orvex.lnk", exe(), install_dir()).error();
  EXPECT_TRUE(error.starts_with("Failed creating shortcut folder: ")) << error;
}

}  // namespace
}  // namespace orvex::installer
