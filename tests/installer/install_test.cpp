// The installer's commands through the application's dispatcher, and the uninstaller, in
// a sandboxed profile. The executable installed is this test program.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "installer/install.hpp"
#include "installer/layout.hpp"
#include "installer/registration.hpp"
#include "installer/support.hpp"
#include "installer/uninstall.hpp"
#include "platform/process.hpp"
#include "platform/sim/shell_link_sim.hpp"
#include "support/app_rig.hpp"
#include "support/files.hpp"

namespace orvex::installer {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvex::test::AppRig;
using test::kRunPath;
using test::kUninstallPath;

// Drives the installer's commands by name through a started application, then checks the answer,
// the events emitted and the files, links and registry values left in a sandboxed profile. SetUp
// first gives the platform layer its process arguments, then builds the application with a fixed
// version, hands it the command dispatcher and starts it. Emitted events pile up in the
// application for the whole of a test, so expected counts cover every call made so far. The
// uninstaller's tests share this fixture: they install through the command and then call
// run_uninstall directly.
struct Install : ::testing::Test, test::SandboxedProfile, AppRig {
  void SetUp() override {
    char name[] = "installer_test";
    // The array ends with a null pointer as main's argv does, and the name is a local array
    // because argv needs writable characters.
    char* argv[] = {name, nullptr};
    platform::init_process(1, argv);  // the running executable: the source of the copy
    framework::Context context;
    context.config.version = "0.2.1";
    make_app(std::move(context));
    app->on_invoke(app::dispatch_command);
    ASSERT_TRUE(app->start());
  }

  // Parses the payload of every event so far and checks on the way that it went out on the
  // progress channel with no target. The checks are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  std::vector<json> progress_events() const {
    std::vector<json> out;
    for (const auto& e : app->emitted_events()) {
      EXPECT_EQ(e.event, "installer://progress");
      EXPECT_FALSE(e.target);
      out.push_back(json::parse(e.payload));
    }
    return out;
  }
};

TEST_F(Install, AnInstallationCopiesLinksRegistersAndReportsFiveSteps) {
  EXPECT_EQ(value_of(call("get_installer_info")),
            (json{{"version", "0.2.1"}, {"install_dir", install_dir().string()}, {"already_installed", false}}));
  // The key "unknown" must be ignored, not refused; auto_start is set because the Run value
  // checked below is not written by default.
  const auto answer = call("run_orvex_installer", {{"options", {{"auto_start", true}, {"unknown", 1}}}});
  ASSERT_EQ(value_of(answer), exe().string()) << error_of(answer);

  // Equal size stands for a complete copy; the contents are not compared.
  EXPECT_EQ(fs::file_size(exe()), fs::file_size(*platform::current_exe()));
  EXPECT_FALSE(fs::exists(exe().string() + ".tmp"));
  EXPECT_TRUE(platform::sim::read_shell_link(desktop_link()));
  EXPECT_TRUE(platform::sim::read_shell_link(start_menu_link()));
  EXPECT_EQ((*registry_key(kUninstallPath))["DisplayVersion"], "0.2.1");
  // The path is stored inside quotes, so a folder name with a space would still be read as one
  // program path.
  EXPECT_EQ((*registry_key(kRunPath))["Orvex"], "\"" + exe().string() + "\"");
  EXPECT_EQ(value_of(call("get_installer_info"))["already_installed"], true);

  // The payloads, keys in order.
  std::vector<std::string> texts;
  // The raw text is compared, not progress_events(), because a parsed json object sorts its keys
  // and would hide the order they were sent in.
  for (const auto& e : app->emitted_events()) texts.push_back(e.payload);
  ASSERT_EQ(texts.size(), 5u);
  // The folder is pasted in unescaped, which holds as long as the sandbox path has no quote or
  // backslash that JSON would escape.
  EXPECT_EQ(texts[0], R"x({"step":1,"percent":14,"message":"Preparing install folder…","detail":")x" +
                          install_dir().string() + R"x(","done":false})x");
  // The delimiter x is needed here: the detail ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(texts[1], R"x({"step":2,"percent":46,"message":"Installing Orvex Studio…","detail":"Copying self-contained binary (v0.2.1)","done":false})x");
  EXPECT_EQ(texts[2], R"x({"step":3,"percent":74,"message":"Creating Windows shortcuts…","detail":"Desktop & Start Menu integration","done":false})x");
  EXPECT_EQ(texts[3], R"x({"step":4,"percent":92,"message":"Registering app & auto-updater…","detail":"Windows Installed Apps • Automatic updates enabled","done":false})x");
  EXPECT_EQ(texts[4], R"x({"step":5,"percent":100,"message":"Orvex Installed!","detail":"Launching Orvex Studio…","done":true})x");
}

TEST_F(Install, OptionsDecideTheShortcutsAndTheAutostartValue) {
  struct Case {
    json options;
    bool desktop, start_menu, autostart;
  };
  // An array gives the options by position: desktop, start menu, autostart. What is left out takes
  // its default of true, true and false, so [false] drops only the desktop link.
  for (const auto& c : std::vector<Case>{{json::object(), true, true, false},
                                         {json::array({false, false, true}), false, false, true},
                                         {json::array({false}), false, true, false},
                                         {{{"desktop_shortcut", false}, {"start_menu_shortcut", false}}, false, false, false}}) {
    // An installation does not clear links it was told not to make, so those of the previous case
    // must go first or they would be counted for this one.
    fs::remove(desktop_link());
    fs::remove(start_menu_link());
    ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", c.options}})), exe().string()) << c.options;
    EXPECT_EQ(fs::exists(desktop_link()), c.desktop) << c.options;
    EXPECT_EQ(fs::exists(start_menu_link()), c.start_menu) << c.options;
    // Unlike the links, the Run value is not reset between cases. The second case writes it and
    // the third expects it gone, so installing without autostart must also remove an earlier
    // value; the order of the cases matters.
    EXPECT_EQ(registry_key(kRunPath)->contains("Orvex"), c.autostart) << c.options;
  }
  // Four installations of five events each.
  EXPECT_EQ(progress_events().size(), 20u);  // step 3 is sent with no shortcut to make too
}

TEST_F(Install, MalformedOptionsAreRefusedWithTheReadersText) {
  struct Case {
    json args;
    std::string error;
  };
  const std::string prefix = "invalid args `options` for command `run_orvex_installer`: ";
  // In a braced json list, pairs that start with a string become an object and anything else an
  // array, so the four booleans are an array one longer than the three options.
  for (const auto& c : std::vector<Case>{
           {json::object(), prefix + "command run_orvex_installer missing required key options"},
           {{{"options", 5}}, prefix + "invalid type: integer `5`, expected struct InstallOptions"},
           {{{"options", {{"auto_start", "yes"}}}}, prefix + "invalid type: string \"yes\", expected a boolean"},
           {{{"options", {true, true, true, true}}}, prefix + "invalid length 4, expected fewer elements in array"}}) {
    EXPECT_EQ(error_of(call("run_orvex_installer", c.args)), c.error) << c.args;
  }
  // Checked once after the loop, this covers all four cases: options are read before the first
  // step is announced and before the folder is made.
  EXPECT_TRUE(app->emitted_events().empty());
  EXPECT_FALSE(fs::exists(install_dir()));
}

// Files of at most `bytes` for this process while it lives; a longer write fails (EFBIG).
struct FileSizeLimit {
  rlimit saved{};
  void (*saved_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Ignored before the limit is lowered, since the default action of SIGXFSZ ends the process;
    // ignored, the write returns an error instead.
    saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops. The hard limit keeps its value, because an unprivileged process
    // could not raise it again in the destructor.
    const rlimit limit{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse, so the low limit is never in force together with the default signal action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
  }
};

TEST_F(Install, ACopyThatCannotBeWrittenFailsAfterTheFirstTwoStepsAndLeavesTheOldCopy) {
  fs::create_directories(install_dir());
  std::ofstream(exe()) << "the previous copy";
  std::string error;
  {
    // The limit applies to the whole process, so the block ends it before the checks and the later
    // writes.
    FileSizeLimit limit(64 * 1024);  // the copy of this test program cannot be written whole
    error = error_of(call("run_orvex_installer", {{"options", json::object()}}));
  }
  EXPECT_EQ(error, "Failed copying Orvex.exe: File too large (os error 27)");
  // Step 2 is announced before the copy is attempted, so a failed copy still leaves two events.
  EXPECT_EQ(progress_events().size(), 2u);
  EXPECT_EQ(orvex::test::read_file(exe()), "the previous copy");
  // The one entry is the old Orvex.exe.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), {}), 1) << "no partial copy stays behind";

  set("LOCALAPPDATA", root / "home" / "file");
  // LOCALAPPDATA now names a regular file, and no folder can be made below it, whatever the user's
  // rights.
  std::ofstream(root / "home" / "file") << "";
  EXPECT_TRUE(error_of(call("run_orvex_installer", {{"options", json::object()}}))
                  .starts_with("Failed creating " + (root / "home" / "file" / "Orvex").string() + ": "));
}

// A link where the copy could be made is never written through; the user's file stays.
TEST_F(Install, TheCopyIsMadeUnderANewNameNeverThroughALink) {
  fs::create_directories(install_dir());
  const auto victim = root / "home" / "notes.txt";
  std::ofstream(victim) << "the user's own";
  fs::create_symlink(victim, exe().string() + ".tmp");
  ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", json::object()}})), exe().string());
  EXPECT_EQ(orvex::test::read_file(victim), "the user's own");
  // Moving the planted link into place would also leave the user's file intact, so the result must
  // be a file of its own.
  EXPECT_FALSE(fs::is_symlink(exe()));
  EXPECT_EQ(fs::file_size(exe()), fs::file_size(*platform::current_exe()));
}

// Without HOME and LOCALAPPDATA the folder lies in the shared temporary folder: it is made
// private, and one that another user made, or may write to, is refused before anything is
// written in it or started from it.
TEST_F(Install, TheFallbackFolderInTheTemporaryFolderMustBeThisUsersAlone) {
  const auto tmp = root / "tmp";
  // The fixture's install_dir() lies below home and does not apply here; with both variables
  // unset, TMPDIR decides the folder.
  const auto dir = tmp / "Orvex";
  const auto victim = root / "home" / "notes.txt";
  set("HOME", std::nullopt);
  set("LOCALAPPDATA", std::nullopt);
  set("TMPDIR", tmp);
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& dir, const fs::path& victim);
  };
  const auto another_users = [](const fs::path& dir, const fs::path& victim) {
    fs::create_directories(dir);
    fs::create_symlink(victim, dir / "Orvex.exe.tmp");
    fs::create_symlink(victim, dir / "Orvex.exe");
    // Comes last, once the links are in place. Giving a folder to another user id needs privilege,
    // so this case depends on the test running with it.
    ASSERT_EQ(::lchown(dir.c_str(), 4321, 4321), 0);
  };
  const auto writable = [](const fs::path& dir, const fs::path&) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
  };
  const auto a_link = [](const fs::path& dir, const fs::path& victim) {
    fs::create_directories(victim.parent_path() / "elsewhere");
    // The target belongs to this user, so it is the link itself that must be refused.
    fs::create_directory_symlink(victim.parent_path() / "elsewhere", dir);
  };
  for (const auto& c : {Case{"made by another user", another_users}, Case{"writable by others", writable},
                        Case{"a link to a folder", a_link}}) {
    // Removes a link left by the previous case without following it, then starts from an empty
    // folder.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::ofstream(victim) << "the user's own";
    c.prepare(dir, victim);
    EXPECT_EQ(error_of(call("run_orvex_installer", {{"options", json::object()}})),
              dir.string() + " is not a private folder of this user")
        << c.name;
    EXPECT_EQ(orvex::test::read_file(victim), "the user's own") << c.name;
    // Launching checks the folder too, so an Orvex.exe planted there is not started.
    EXPECT_EQ(error_of(call("launch_installed_and_exit")),
              "Failed launching Orvex: " + dir.string() + " is not a private folder of this user")
        << c.name;
  }

  fs::remove_all(tmp);
  fs::create_directories(tmp);
  ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", json::object()}})), (dir / "Orvex.exe").string());
  // The mode must be exactly 0700; any bit for group or others fails the comparison.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
}

TEST_F(Install, WithoutLocalAppDataTheTemporaryFolderIsReported) {
  set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(value_of(call("get_installer_info"))["install_dir"], (fs::temp_directory_path() / "Orvex").string());
}

TEST_F(Install, LaunchingBeforeAnythingIsInstalledFailsAndTheAppRunsOn) {
  EXPECT_EQ(error_of(call("launch_installed_and_exit")),
            "Failed launching Orvex: The system cannot find the file specified. (0x80070002)");
  // Lets queued work run first, so that an exit requested by the failed command would show up in
  // exit_code().
  loop.run_until_idle();
  EXPECT_FALSE(loop.exit_code());
}

TEST(InstallerCommands, TheInstallationRunsAsATaskAndTheOthersOnTheUiThread) {
  for (const auto& [name, runs] : {std::pair{"get_installer_info", app::Runs::UiThread},
                                   std::pair{"run_orvex_installer", app::Runs::Async},
                                   std::pair{"launch_installed_and_exit", app::Runs::UiThread}}) {
    const auto* command = app::command_table().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->runs, runs) << name;
  }
}

struct Uninstall : Install {};

TEST_F(Uninstall, RemovesTheInstallationAndNothingElse) {
  ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", {{"auto_start", true}}}})), exe().string());
  auto run = platform::open_registry_key(platform::RegistryRoot::CurrentUser, kRunKey);
  ASSERT_TRUE(run);
  // A neighbour in the shared Run key: the uninstaller may take out its own value but not the key.
  ASSERT_TRUE(set_registry_string(*run, u"Other", "\"C:\\Other.exe\""));
  // The folder can only disappear if this file is removed along with the program.
  std::ofstream(install_dir() / "Orvex.exe.old") << "update companion";
  std::ofstream(root / "home" / "Desktop" / "notes.txt") << "the user's own";

  run_uninstall();
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(desktop_link()));
  EXPECT_FALSE(fs::exists(start_menu_link()));
  EXPECT_FALSE(registry_key(kUninstallPath));
  // Comparing the whole key shows both that the Orvex value is gone and that the other one is
  // unchanged.
  EXPECT_EQ(registry_key(kRunPath), (json{{"Other", "\"C:\\Other.exe\""}}));
  EXPECT_TRUE(fs::exists(root / "home" / "Desktop" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(local()));
  run_uninstall();  // a second time finds nothing and is fine
}

TEST_F(Uninstall, AFolderWithTheUsersFilesStaysWithThemAndWithoutLocalAppDataNoFolderIsTouched) {
  ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", json::object()}})), exe().string());
  // A name the installer does not know, so both the file and the folder around it must stay.
  std::ofstream(install_dir() / "my-clip.mp4") << "kept";
  run_uninstall();
  EXPECT_FALSE(fs::exists(exe()));
  EXPECT_TRUE(fs::exists(install_dir() / "my-clip.mp4"));

  // Installs again into the folder that was kept, so the second half starts with the program,
  // links and keys present.
  ASSERT_EQ(value_of(call("run_orvex_installer", {{"options", json::object()}})), exe().string());
  set("LOCALAPPDATA", " ");
  // A LOCALAPPDATA of only blanks counts as unset. The uninstaller then does not fall back to the
  // temporary folder as the installer does; it skips the folder and still removes links and
  // registry entries.
  run_uninstall();
  EXPECT_TRUE(fs::exists(exe()));  // the folder is left alone
  EXPECT_FALSE(fs::exists(desktop_link()));  // the rest goes
  EXPECT_FALSE(registry_key(kUninstallPath));
}

}  // namespace
}  // namespace orvex::installer
