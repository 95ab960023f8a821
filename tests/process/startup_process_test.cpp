// The real binary, started as a user or the updater would start it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unistd.h>

#include <filesystem>

#include "process/harness.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A window without a label reads as the empty string, so it matches no label the tests ask for.
bool has_window(const nlohmann::json& windows, const std::string& label) {
  for (const auto& w : windows)
    if (w.value("label", "") == label) return true;
  return false;
}

// The pages' host name is the installation's: the same on every run with the same data
// folder (with the fixed port, the same origin, so the pages' saved settings stay),
// another for another installation.
TEST(PagesOrigin, TheHostNameStaysTheSameAcrossRunsOfOneInstallation) {
  // The process id in the name keeps two test processes that run at once out of each other's data
  // folder.
  const auto data = fs::temp_directory_path() / ("orvex-origin-" + std::to_string(::getpid()));
  fs::create_directories(data);
  // "http://<32 hex digits>.orvex.localhost", without the port (each run here takes its own).
  const auto host_name = [](AppProcess& app) {
    const auto origin = app.origin();
    const auto port = ":" + std::to_string(app.run_file().value("port", 0));
    // The port must be the very end of the origin, because the next line cuts that many characters
    // off to leave the part that both runs should share.
    EXPECT_TRUE(origin.ends_with(port)) << origin;
    return origin.substr(0, origin.size() - port.size());
  };
  std::string first;
  // Each app goes out of scope at the end of its pass, so the second run starts on the data folder
  // after the first app object is gone.
  for (int run = 0; run < 2; ++run) {
    AppProcess app({.args = {"--skip-update"}, .env = {{"XDG_DATA_HOME", data.string()}}});
    const auto name = host_name(app);
    EXPECT_TRUE(name.starts_with("http://") && name.ends_with(".orvex.localhost")) << name;
    EXPECT_EQ(name.size(), std::string("http://.orvex.localhost").size() + 32) << name;
    ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }));
    // A find result of 0 means the address begins with this text; the token after it differs by
    // run and is not compared.
    EXPECT_EQ(app.window("main")->value("url", "").find(app.origin() + "/w/main/?token="), 0u);
    if (run == 0) first = name;
    else EXPECT_EQ(name, first);
  }
  // Started without the shared data folder, so it stands for another installation and must get
  // another host name.
  AppProcess other({.args = {"--skip-update"}});
  EXPECT_NE(host_name(other), first);
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

TEST(LaunchModes, UninstallEndsWithZeroBeforeAnyWindowAndKeepsTheUpdateCopies) {
  AppProcess app({.args = {"--uninstall"}, .copy_as = "Orvex.exe", .leftovers = true});
  // Nothing asks the program to end here: the uninstall mode has to finish by itself within the
  // ten seconds.
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_FALSE(fs::exists(app.sandbox() / "run" / "orvex-run.json"));
  EXPECT_TRUE(fs::exists(app.exe().string() + ".old"));
  EXPECT_TRUE(fs::exists(app.exe().string() + ".new"));
}

TEST(LaunchModes, SetupOpensTheInstallerOnlyAndRemovesTheUpdateCopies) {
  AppProcess app({.args = {"--setup"}, .copy_as = "Orvex.exe", .leftovers = true});
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "installer"); }));
  // The window was just seen in the list, so the optional holds a value and can be dereferenced.
  const auto installer = *app.window("installer");
  EXPECT_EQ(installer["config"]["width"], 476);
  EXPECT_EQ(installer["config"]["height"], 596);
  EXPECT_EQ(installer["config"]["title"], "Install Orvex");
  EXPECT_EQ(installer["visible"], true);
  // The main window already exists during setup but stays hidden, so its presence in the list does
  // not mean that the user sees it.
  EXPECT_EQ(app.window("main")->at("visible"), false);
  EXPECT_FALSE(app.window("updater"));
  // Checked once the installer window is listed, so the removal has to be done by that point of
  // the start.
  EXPECT_FALSE(fs::exists(app.exe().string() + ".old"));
  EXPECT_FALSE(fs::exists(app.exe().string() + ".new"));
}

TEST(LaunchModes, SkipUpdateAndJustUpdatedShowMainAtOnce) {
  for (const std::string flag : {"--skip-update", "--just-updated"}) {
    AppProcess app({.args = {flag}});
    ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); })) << flag;
    const auto main = *app.window("main");
    EXPECT_EQ(main["visible"], true) << flag;
    EXPECT_EQ(main["focused"], true) << flag;
    EXPECT_FALSE(app.window("updater")) << flag;
  }
}

// The copy an update started finds the port still held by the copy it replaces: it waits
// for the port instead of failing, and serves on it once it is free.
TEST(LaunchModes, AJustUpdatedCopyWaitsForTheHttpPortToBeFree) {
  // The address keeps port 0, so the kernel picks a free port at bind. getsockname then reads back
  // which one it was, and the program is told to use that same port.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto port = std::to_string(ntohs(address.sin_port));

  AppProcess app({.args = {"--just-updated"}, .env = {{"ORVEX_HTTP_PORT", port}}});
  // The port is released only after the log shows that the program met it in use. Released
  // earlier, the test could pass without any waiting having taken place.
  const bool waiting = eventually([&] { return app.out().find("port " + port + " is in use") != std::string::npos; },
                                  60s);
  ::close(held);
  // Asserted after the close, so a failure here does not leave the test process holding the port.
  ASSERT_TRUE(waiting) << app.out() << app.err();
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }, 60s)) << app.out();
  // The program must serve on the port it was given, not on another one it found free.
  EXPECT_TRUE(app.origin().ends_with(":" + port)) << app.origin();
}

TEST(LaunchModes, TheExecutableNameCanSelectSetup) {
  struct Case {
    std::string name;
    std::string first_window;
  };
  // No arguments are passed, so the file name alone decides. MySetup.exe shows that the word Setup
  // is not enough: that name still opens the updater first.
  for (const auto& c : std::vector<Case>{{"OrvexSetup.exe", "installer"},
                                         {"Orvex-Setup-0.2.1.exe", "installer"},
                                         {"Orvex.exe", "updater"},
                                         {"MySetup.exe", "updater"}}) {
    AppProcess app({.copy_as = c.name});
    EXPECT_TRUE(app.wait_windows([&](const auto& w) { return has_window(w, c.first_window); })) << c.name;
  }
}

TEST(WindowLifecycle, ClosingTheSplashBeforeMainIsShownEndsWithZero) {
  AppProcess app({});
  // Without a flag the updater window is the splash. Waiting for it makes sure there is a window
  // to close before the request is sent.
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "updater"); }));
  EXPECT_EQ(app.post("/test/windows/updater/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(WindowLifecycle, ClosingTheInstallerEndsWithZero) {
  AppProcess app({.args = {"--setup"}});
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "installer"); }));
  EXPECT_EQ(app.post("/test/windows/installer/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(WindowLifecycle, ClosingMainEndsWithZeroAndTheRunFileIsRemoved) {
  AppProcess app({.args = {"--skip-update"}});
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }));
  EXPECT_EQ(app.post("/test/windows/main/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // The run file is checked after the exit, since it is the end of the program that takes it away.
  EXPECT_FALSE(fs::exists(app.sandbox() / "run" / "orvex-run.json"));
}

TEST(WindowLifecycle, ClosingMainFromItsPageEndsTheApp) {
  AppProcess app({.args = {"--skip-update"}});
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }));
  // The same ending as through the test route, but asked for with the command a page sends.
  EXPECT_EQ(app.invoke("__window:close").status, 200);
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(Logging, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    // No value leaves the variable unset, while an empty string sets it to nothing. Both must give
    // colour, so the program has to look at the content and not only at whether the variable
    // exists.
    std::optional<std::string> no_color;
    bool coloured;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {"1", false}}) {
    AppProcess::Options options{.args = {"--skip-update"}};
    if (c.no_color) options.env["NO_COLOR"] = *c.no_color;
    AppProcess app(options);
    ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }));
    const std::string out = app.out();
    EXPECT_NE(out.find("INFO"), std::string::npos);
    // Escape followed by a bracket opens a terminal colour sequence; one anywhere in the output
    // counts as coloured.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << "NO_COLOR=" << c.no_color.value_or("(unset)");
    // The token lives in the run file, never in the log.
    EXPECT_EQ(out.find(app.run_file().value("token", "-")), std::string::npos);
  }
}

TEST(Commands, UnknownNamesAndBadArgumentsAnswerTheirExactTexts) {
  AppProcess app({.args = {"--skip-update"}});
  ASSERT_TRUE(app.wait_windows([](const auto& w) { return has_window(w, "main"); }));
  // The capital G is deliberate: command names are matched by case, and the answer repeats the
  // name as it was sent.
  auto unknown = app.invoke("Get_replay_status");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Command Get_replay_status not found");
  // The text "true" is not turned into a boolean. The read below still gives true, the value that
  // the refused call would not have changed anyway, and the later call with a real false shows a
  // change.
  auto bad = app.invoke("set_clip_sound_enabled", {{"enabled", "true"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "invalid args `enabled` for command `set_clip_sound_enabled`: invalid type: string \"true\", expected a "
            "boolean");
  EXPECT_EQ(app.invoke("get_clip_sound_enabled").body, "true");
  // Bodies are JSON text: a command without a result answers null, and a string such as the
  // version comes with its quotes.
  EXPECT_EQ(app.invoke("set_clip_sound_enabled", {{"enabled", false}}).body, "null");
  EXPECT_EQ(app.invoke("get_clip_sound_enabled").body, "false");
  EXPECT_EQ(app.invoke("updater_get_version").body, "\"0.2.1\"");
}

}  // namespace
}  // namespace orvex::test
