// The running program answers on the virtual desktop's control socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "process/harness.hpp"
#include "support/command.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json simctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{ORVEX_SIMCTL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_command(argv, {.timeout = 10s, .env = env});
  EXPECT_TRUE(result && result->exit_code.has_value()) << (result ? result->err : result.error());
  if (!result) return json();
  auto answer = json::parse(result->out, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << result->out << result->err;
  return answer;
}

TEST(SimControl, TheRunningProgramAnswersOnItsControlSocket) {
  const fs::path dir = fs::temp_directory_path() / ("orvex-sim-desktop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "desktop.json") << R"({
    "monitors": [{"rect": {"width": 2560, "height": 1440}}],
    "processes": [{"pid": 321, "image": "C:\\Games\\r5apex.exe"}],
    "windows": [{"title": "Apex Legends", "pid": 321, "rect": {"width": 2560, "height": 1440}, "content": "changing"}]
  })";
  AppProcess app({.args = {"--skip-update"}, .env = {{"ORVEX_SIM_DESKTOP", (dir / "desktop.json").string()}}});
  const auto socket = app.run_file().value("control_socket", json()).get<std::string>();
  fs::remove_all(dir);
  EXPECT_EQ(socket, (app.sandbox() / "run" / "orvex" / ("orvex-sim-" + std::to_string(app.pid()) + ".sock")).string());
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Observed: the desktop the file described.
  auto observed = simctl({"--socket", socket, "observe"});
  ASSERT_EQ(observed["ok"], true) << observed;
  EXPECT_EQ(observed["desktop"]["self_pid"], app.pid());
  // The window of that title (the overlay adds a window of its own once it sees the game).
  const auto window_titled = [](const json& observed, const std::string& title) {
    for (const auto& window : observed["desktop"]["windows"])
      if (window.value("title", "") == title) return window;
    return json();
  };
  EXPECT_FALSE(window_titled(observed, "Apex Legends").is_null()) << observed;
  EXPECT_TRUE(observed["live_objects"].contains("ID3D11Texture2D"));

  // A change, found through the pid as the client finds it.
  auto resized = simctl({"--pid", std::to_string(app.pid()), "resize", "window=Apex Legends", "width=1280", "height=720"},
                        {{"XDG_RUNTIME_DIR", (app.sandbox() / "run").string()}});
  EXPECT_EQ(resized, (json{{"ok", true}}));
  observed = simctl({"--socket", socket, "observe"});
  EXPECT_EQ(window_titled(observed, "Apex Legends")["rect"]["width"], 1280);

  // A failure injected, and a key chord that the running hook sees before the answer.
  EXPECT_EQ(simctl({"--socket", socket, "inject_failure", "call=CreateTexture2D", "code=0x887A0005"})["pending"], 1);
  EXPECT_EQ(simctl({"--socket", socket, "key_chord", R"(keys=["ShiftLeft","KeyM"])"}),
            (json{{"ok", true}, {"hook_ran", true}}));
  EXPECT_TRUE(app.running());

  // Ending the program takes its socket file along.
  EXPECT_EQ(app.post("/test/windows/main/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(SimControl, AControlSocketFolderThatCannotBeReadIsAWarningAndTheProgramRuns) {
  const fs::path dir = fs::temp_directory_path() / ("orvex-sim-loop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink(dir / "loop", dir / "loop");  // its status cannot be read, even by root
  AppProcess app({.args = {"--skip-update"}, .env = {{"ORVEX_SIM_SOCKET", (dir / "loop" / "in" / "{pid}.sock").string()}}});
  EXPECT_TRUE(app.run_file().value("control_socket", json()).is_null());
  EXPECT_EQ(app.invoke("get_hotkey_settings").status, 200);
  EXPECT_NE(app.out().find("Control socket not started"), std::string::npos) << app.out();
  EXPECT_EQ(app.post("/test/windows/main/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(10)), 0);
  fs::remove_all(dir);
}

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// A Unix socket file left at `path`, as a run that did not end in order leaves its own.
void leave_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// At start the program removes the control sockets and sign-in pages of runs whose process
// no longer runs; those of a process that runs, and other files, stay.
TEST(SimControl, AtStartTheFilesOfRunsThatEndedAreRemoved) {
  const fs::path run = fs::temp_directory_path() / ("orvex-run-leftovers-" + std::to_string(getpid()));
  fs::remove_all(run);
  fs::create_directories(run / "orvex");
  fs::permissions(run, fs::perms::owner_all);
  const auto ended = std::to_string(ended_pid());
  const auto alive = std::to_string(getpid());
  const struct {
    std::string name;
    bool socket;
    bool stays;
  } files[] = {
      {"orvex-sim-" + ended + ".sock", true, false},
      {"orvex-sim-" + alive + ".sock", true, true},
      {"signin-" + ended + "-a1B2c3.html", false, false},
      {"signin-" + alive + "-a1B2c3.html", false, true},
      {"signin-a1B2c3.html", false, true},        // no process id in its name
      {"orvex-sim-" + ended + ".sock.bak", false, true},
      {"orvex-sim-" + ended + "x.sock", true, true},
  };
  for (const auto& f : files) {
    if (f.socket) leave_socket(run / "orvex" / f.name);
    else std::ofstream(run / "orvex" / f.name) << "x";
  }
  AppProcess app({.args = {"--skip-update"}, .env = {{"XDG_RUNTIME_DIR", run.string()}}});
  EXPECT_EQ(app.invoke("get_hotkey_settings").status, 200);  // started, past its start-up
  for (const auto& f : files) EXPECT_EQ(fs::exists(run / "orvex" / f.name), f.stays) << f.name;
  EXPECT_EQ(app.post("/test/windows/main/close", "").status, 200);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(fs::exists(run / "orvex" / ("orvex-sim-" + std::to_string(app.pid()) + ".sock")));
  fs::remove_all(run);
}

}  // namespace
}  // namespace orvex::test
