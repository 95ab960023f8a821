// The self-installer run for real: "--setup" installs into the sandboxed profile, hands over
// to the installed copy, and that copy's "--uninstall" takes it all away again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "installer/profile_layout.hpp"
#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A process's step: seconds on a quiet machine; beside other suites on two busy cores the
// uninstall alone took over 10 s.
constexpr auto kProcessWait = 60s;

// The folders of a sandbox's profile, as the program's environment names them.
struct Profile : ProfileLayout {
  // The variables that make another process run as this profile's user.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"USERPROFILE", home().string()},
            {"LOCALAPPDATA", local().string()},
            {"APPDATA", roaming().string()},
            {"XDG_STATE_HOME", (home() / ".local" / "state").string()}};
  }
};

// A profile folder shared by several processes of one test, removed at its end.
struct SharedProfile : Profile {
  explicit SharedProfile(std::string_view name)
      : Profile{fs::temp_directory_path() / ("orvex-" + std::string(name) + "-" + std::to_string(getpid()))} {
    fs::create_directories(install_dir());
    fs::create_directories(roaming());
  }
  ~SharedProfile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

bool has_window(const json& windows, const std::string& label) {
  for (const auto& w : windows)
    if (w.value("label", "") == label) return true;
  return false;
}

// The registry as the stand-in of the program behind `socket` shows it.
json observed_registry(const std::string& socket) {
  auto result = run_command({ORVEX_SIMCTL, "--socket", socket, "observe"}, {.timeout = 10s});
  if (!result || !result->ok()) return json();
  auto observed = json::parse(result->out, nullptr, false);
  return observed.is_object() ? observed["registry"] : json();
}

// The run file of another process in the sandbox (the copy the setup started), bounded.
std::optional<json> other_run_file(const fs::path& run_dir, pid_t setup_pid) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (fs::directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (!name.starts_with("http-") || name == "http-" + std::to_string(setup_pid) + ".json") continue;
      std::ifstream in(it->path());
      auto parsed = json::parse(in, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("windows")) return parsed;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool main_shown(const json& run_file) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = curl({"-H", "X-Orvex-Token: " + run_file.value("token", ""), run_file.value("origin", "") + "/test/windows"});
    for (const auto& w : json::parse(response.body, nullptr, false))
      if (w.is_object() && w.value("label", "") == "main" && w.value("visible", false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Installer, SetupInstallsHandsOverAndTheInstalledCopyUninstallsAllOfIt) {
  AppProcess setup({.args = {"--setup"}, .env = {{"ORVEX_RUN_FILE", ""}}, .copy_as = "OrvexSetup.exe"});
  const Profile profile{setup.sandbox()};
  ASSERT_TRUE(setup.wait_windows([](const auto& w) { return has_window(w, "installer"); }));
  fs::create_directories(profile.home() / "Desktop");
  std::ofstream(profile.home() / "Desktop" / "notes.txt") << "the user's own";

  auto installed = setup.invoke("run_orvex_installer", {{"options", {{"auto_start", true}}}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  const fs::path exe = profile.install_dir() / "Orvex.exe";
  EXPECT_EQ(json::parse(installed.body), exe.string());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(fs::file_size(exe), fs::file_size(setup.exe()));
  EXPECT_FALSE(fs::exists(exe.string() + ".tmp"));
  EXPECT_TRUE(fs::exists(profile.desktop_link()));
  EXPECT_TRUE(fs::exists(profile.start_menu_link()));
  EXPECT_EQ(json::parse(setup.get("/test/events").body).size(), 5u);

  EXPECT_EQ(setup.invoke("launch_installed_and_exit").body, "null");
  EXPECT_EQ(setup.wait_exit(kProcessWait), 0);
  const auto copy = other_run_file(setup.sandbox() / "run" / "orvex", setup.pid());
  ASSERT_TRUE(copy) << "the installed copy wrote no run file";
  EXPECT_TRUE(main_shown(*copy)) << "the installed copy does not show main";

  // The registry as the installed copy's stand-in reads it back.
  const auto socket = copy->value("control_socket", "");
  auto entry = registry_key(observed_registry(socket), kUninstallPath);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["DisplayName"], "Orvex");
  EXPECT_EQ((*entry)["DisplayVersion"], "0.2.1");
  EXPECT_EQ((*entry)["UninstallString"], "\"" + exe.string() + "\" --uninstall");
  EXPECT_EQ((*entry)["InstallLocation"], profile.install_dir().string());
  EXPECT_EQ((*registry_key(observed_registry(socket), kRunPath))["Orvex"], "\"" + exe.string() + "\"");

  AppProcess uninstall({.args = {"--uninstall"}, .env = profile.env(), .binary = exe});
  EXPECT_EQ(uninstall.wait_exit(kProcessWait), 0);
  EXPECT_FALSE(fs::exists(profile.install_dir()));
  EXPECT_FALSE(fs::exists(profile.desktop_link()));
  EXPECT_FALSE(fs::exists(profile.start_menu_link()));
  const auto after = observed_registry(socket);
  EXPECT_FALSE(registry_key(after, kUninstallPath));
  EXPECT_EQ(registry_key(after, kRunPath), json::object());
  // Nothing else went: the user's files, the folders around the installation.
  EXPECT_TRUE(fs::exists(profile.home() / "Desktop" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(profile.local()));
  EXPECT_TRUE(fs::is_directory(profile.start_menu_link().parent_path()));
}

// The running copy and the setup share one profile; the setup is itself named Orvex.exe.
TEST(Installer, InstallingOverARunningCopyEndsTheCopyAndTheInstallerLivesOn) {
  const SharedProfile profile("installer-running");
  fs::copy_file(app_binary(), profile.install_dir() / "Orvex.exe", fs::copy_options::overwrite_existing);
  AppProcess running({.args = {"--skip-update"}, .env = profile.env(), .binary = profile.install_dir() / "Orvex.exe"});
  ASSERT_TRUE(running.wait_windows([](const auto& w) { return has_window(w, "main"); }));

  AppProcess setup({.args = {"--setup"}, .env = profile.env(), .copy_as = "Orvex.exe"});
  ASSERT_TRUE(setup.wait_windows([](const auto& w) { return has_window(w, "installer"); }));
  EXPECT_EQ(json::parse(setup.invoke("get_installer_info").body)["already_installed"], true);
  auto installed = setup.invoke("run_orvex_installer", {{"options", json::object()}});
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(running.wait_exit(kProcessWait), 128 + SIGKILL);
  EXPECT_TRUE(setup.running());
  EXPECT_EQ(setup.invoke("get_installer_info").status, 200);
}

TEST(Installer, TheInstalledCopyInSetupModeRegistersWithoutCopyingItself) {
  const SharedProfile profile("installer-self");
  const fs::path exe = profile.install_dir() / "Orvex.exe";
  fs::copy_file(app_binary(), exe, fs::copy_options::overwrite_existing);
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);

  AppProcess setup({.args = {"--setup"}, .env = profile.env(), .binary = exe});
  ASSERT_TRUE(setup.wait_windows([](const auto& w) { return has_window(w, "installer"); }));
  auto installed = setup.invoke("run_orvex_installer", {{"options", {false, false, false}}});
  EXPECT_EQ(installed.status, 200) << installed.body;
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_TRUE(setup.running());
  EXPECT_EQ(json::parse(setup.get("/test/events").body).size(), 5u);
  EXPECT_FALSE(fs::exists(profile.desktop_link()));
  EXPECT_FALSE(fs::exists(profile.start_menu_link()));
}

}  // namespace
}  // namespace orvex::test
