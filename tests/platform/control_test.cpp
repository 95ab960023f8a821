// The virtual desktop's control: messages in-process, over the control socket and through
// orvex-simctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/d3d11.hpp"
#include "platform/file_manager.hpp"
#include "platform/shell.hpp"
#include "platform/sim/control.hpp"
#include "platform/sim/control_socket.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/windows.hpp"
#include "platform/sim_support.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends JSON messages to the simulated desktop and checks both the answer and its effect as seen
// through the platform calls. The first tests hand messages straight to the handler with send();
// ControlSocket starts a server on a socket in its own folder and sends newline-ended lines, and
// one test runs the command-line client against that server. The tests on both fixtures share one
// process-wide desktop, so it is reset around each of them and injected failures are cleared; a
// test that installs a keyboard hook has to replace it itself. An answer has "ok", an "error" text
// when refused, and the "id" of a message that had one.
class Control : public ::testing::Test {
 protected:
  void SetUp() override { sim::desktop().reset(sim::default_desktop()); }
  void TearDown() override {
    sim::desktop().reset(sim::default_desktop());
    // A failure injected for more calls than a test makes would otherwise hit the next test.
    sim::clear_failures();
  }
  static json send(const json& message) { return sim::handle_control_message(message); }
};

TEST_F(Control, AChangeIsAnsweredOnceApplied) {
  // The pid "self" makes the window belong to this test process.
  auto opened = send({{"op", "open_window"},
                      {"window", {{"title", "Untitled - Notepad"}, {"pid", "self"}, {"rect", {{"width", 640}, {"height", 480}}}}}});
  ASSERT_EQ(opened["ok"], true) << opened;
  const auto notepad = WindowHandle{opened["handle"].get<std::uintptr_t>()};
  EXPECT_EQ(foreground_window(), sim::default_desktop().foreground);  // opening does not focus

  EXPECT_EQ(send({{"op", "front"}, {"window", "Untitled - Notepad"}, {"id", 7}}), (json{{"ok", true}, {"id", 7}}));
  EXPECT_EQ(foreground_window(), notepad);
  // A window can be named by its title or by the handle from an earlier answer.
  EXPECT_EQ(send({{"op", "resize"}, {"window", opened["handle"]}, {"width", 1280}, {"height", 720}})["ok"], true);
  // Only width and height were sent; the top-left corner stays at 0, 0.
  EXPECT_EQ(window_rect(notepad).value_or(Rect{}), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(send({{"op", "set_window"}, {"window", "Untitled - Notepad"}, {"minimized", true}, {"title", "x"}})["ok"], true);
  EXPECT_TRUE(is_iconic(notepad));
  EXPECT_EQ(window_text(notepad), u"x");
  // The handle is needed here, since the title was just changed to "x".
  EXPECT_EQ(send({{"op", "close"}, {"window", opened["handle"]}})["ok"], true);
  EXPECT_FALSE(is_window(notepad));

  auto started = send({{"op", "start_process"},
                       {"process", {{"pid", 900}, {"image", "C:\\Games\\Game.exe"}}},
                       {"windows", {{{"title", "Game"}, {"rect", {{"width", 1920}, {"height", 1080}}}}}}});
  ASSERT_EQ(started["ok"], true) << started;
  // Windows listed with start_process belong to the new process without naming its pid, and the
  // answer gives their handles in the same order.
  EXPECT_EQ(window_process_id(WindowHandle{started["windows"][0].get<std::uintptr_t>()}), 900u);
  EXPECT_EQ(send({{"op", "end_process"}, {"pid", 900}})["ok"], true);
  // Ending a process also closes its windows.
  EXPECT_FALSE(is_window(WindowHandle{started["windows"][0].get<std::uintptr_t>()}));
}

TEST_F(Control, BadMessagesAreAnsweredWithTheReason) {
  struct Case {
    json message;
    const char* says;
  };
  // `says` is a part of the error that tells the cause. The shell codes test both edges of 0 to 32
  // (-1 and 33) and a number sent as text; a message that is not an object counts as one with an
  // unknown op.
  for (const auto& c : std::vector<Case>{
           {{{"op", "warp"}}, "unknown op"},
           {json::array(), "unknown op"},
           {{{"op", "front"}}, "window"},
           {{{"op", "front"}, {"window", "No Such Window"}}, "No Such Window"},
           {{{"op", "resize"}, {"window", "Counter-Strike 2"}, {"width", "wide"}}, "number"},
           {{{"op", "key_chord"}, {"keys", {"Alt", "Hyper"}}}, "Hyper"},
           {{{"op", "inject_failure"}, {"call", "CreateTexture2D"}, {"code", "soon"}}, "code"},
           {{{"op", "end_process"}, {"pid", 31337}}, "31337"},
           {{{"op", "fail_shell_open"}, {"code", 33}}, "0 to 32"},
           {{{"op", "fail_shell_open"}, {"code", -1}}, "0 to 32"},
           {{{"op", "fail_shell_open"}, {"code", "2"}}, "0 to 32"},
       }) {
    const auto answer = send(c.message);
    EXPECT_EQ(answer["ok"], false) << c.message;
    EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos) << answer;
  }
}

TEST_F(Control, ObservingListsTheDesktopAndTheLiveDirect3DObjects) {
  // Held until the end of the test so that at least one live device is there to be listed.
  auto device = d3d11::create_device({"GPU", 0x10DE, true});
  ASSERT_TRUE(device && *device);
  const auto answer = send({{"op", "observe"}});
  ASSERT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["desktop"]["windows"][0]["title"], "Counter-Strike 2");
  EXPECT_EQ(answer["desktop"]["self_pid"], getpid());
  EXPECT_GE(answer["live_objects"]["ID3D11Device"].get<int>(), 1);
  EXPECT_TRUE(answer["sounds"].is_array());
  EXPECT_TRUE(answer["urls"].is_array());
  EXPECT_EQ(answer["captures"]["running"], 0);
}

TEST_F(Control, ObservingListsTheFileManagersStartsAfterTheOpenedLinks) {
  // Starts from earlier in this process may already be listed, so the new ones are found by
  // counting from here.
  const auto before = send({{"op", "observe"}})["file_manager"].size();
  ASSERT_TRUE(platform::start_file_manager({"/select,C:\\Clips\\Clip 1.mp4"}));
  ASSERT_TRUE(platform::start_file_manager({"C:\\Fonts"}));
  const auto starts = send({{"op", "observe"}})["file_manager"];
  ASSERT_EQ(starts.size(), before + 2) << starts;
  // Each start is listed as an array of its arguments, so a path with a space stays one entry.
  EXPECT_EQ(starts[before], json::array({"/select,C:\\Clips\\Clip 1.mp4"}));
  EXPECT_EQ(starts[before + 1], json::array({"C:\\Fonts"}));
}

TEST_F(Control, AnInjectedFailureMakesTheNamedCallFail) {
  const auto answer =
      send({{"op", "inject_failure"}, {"call", "CreateTexture2D"}, {"code", "0x887A0005"}, {"times", 2}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"pending", 2}}));
  auto device = d3d11::create_device({"GPU", 0x10DE, true});
  d3d11::TextureDesc desc{.width = 64, .height = 64, .format = d3d11::Format::B8G8R8A8_UNorm};
  // Uses up one of the two failures.
  EXPECT_EQ(test::code_of((*device)->create_texture_2d(desc)), DXGI_ERROR_DEVICE_REMOVED);
  // Removes the one left over; without this the next texture would fail too.
  EXPECT_EQ(send({{"op", "clear_failures"}})["ok"], true);
  EXPECT_TRUE((*device)->create_texture_2d(desc));
}

TEST_F(Control, AFailedShellOpenAnswersItsCodeOnceAndListsNothing) {
  const auto urls = [] { return send({{"op", "observe"}})["urls"]; };
  // Without a code the next open fails as "file not found".
  ASSERT_EQ(send({{"op", "fail_shell_open"}}), (json{{"ok", true}}));
  EXPECT_EQ(platform::shell_open("https://example.com/refused"), SE_ERR_FNF);
  EXPECT_EQ(send({{"op", "fail_shell_open"}, {"code", 5}})["ok"], true);
  EXPECT_EQ(platform::shell_open("https://example.com/denied"), 5);
  // Results above 32 mean success, as with ShellExecute.
  EXPECT_GT(platform::shell_open("https://example.com/opened"), 32);  // only the next open fails
  const auto listed = urls();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), "https://example.com/opened");
  // The list may hold links opened earlier in the process, so it is searched for the refused ones
  // instead of compared as a whole.
  for (const auto& u : listed) EXPECT_EQ(u.get<std::string>().find("example.com/refused"), std::string::npos) << listed;
  for (const auto& u : listed) EXPECT_EQ(u.get<std::string>().find("example.com/denied"), std::string::npos) << listed;
}

TEST_F(Control, AKeyChordIsAnsweredAfterTheHookRanForEveryKey) {
  auto hook = std::make_shared<sim::InMemoryKeyboardHook>();
  sim::set_keyboard_hook(hook);
  std::vector<HookEvent> seen;
  // run() blocks until remove(), so it needs its own thread. That thread writes `seen` without a
  // lock.
  std::thread listener([&] { (void)hook->run([&](const HookEvent& e) { seen.push_back(e); }); });
  while (!hook->installed()) std::this_thread::sleep_for(1ms);
  // Sent only once the hook is installed; before that the answer would be "hook_ran": false.
  const auto answer = send({{"op", "key_chord"}, {"keys", {"Alt", "F10"}}});
  // Ends run(), without which the join below would wait forever.
  hook->remove();
  listener.join();
  // The hook is process-wide. A new one that is not running replaces it, which the last check
  // needs for its "hook_ran": false.
  sim::set_keyboard_hook(std::make_shared<sim::InMemoryKeyboardHook>());
  EXPECT_EQ(answer, (json{{"ok", true}, {"hook_ran", true}}));
  // Alt down, F10 down, F10 up, Alt up: keys are released in the reverse order of pressing. 0xA4
  // is the left Alt key and 0x79 is F10.
  ASSERT_EQ(seen.size(), 4u);  // read only after the join
  EXPECT_EQ(seen[0].vk, 0xA4);
  EXPECT_EQ(seen[1].vk, 0x79);
  EXPECT_EQ(seen[2].transition, KeyTransition::Release);
  EXPECT_EQ(seen[2].vk, 0x79);
  EXPECT_EQ(seen[3].vk, 0xA4);
  // A chord leaves no key held down.
  EXPECT_FALSE(sim::desktop().key_down(0xA4));
  // No hook running: the key state still changes, and the answer says the hook did not run.
  EXPECT_EQ(send({{"op", "key"}, {"key", "ShiftLeft"}, {"down", true}}), (json{{"ok", true}, {"hook_ran", false}}));
  // 0xA0 is the left Shift key; the hook object and the desktop must agree on its state.
  EXPECT_TRUE(keyboard_hook()->key_is_down(0xA0));
  EXPECT_TRUE(sim::desktop().key_down(0xA0));
}

// ---- over the socket ------------------------------------------------------------------

class ControlSocket : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // The pid keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("orvex-control-" + std::to_string(getpid()));
    // "nested" does not exist yet, so the server has to create the folders itself.
    auto server = sim::ControlServer::start(dir_ / "nested" / "sim.sock");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server stops first, so it no longer answers while its folder is deleted and the desktop
    // is reset.
    server_.reset();
    fs::remove_all(dir_);
    Control::TearDown();
  }

  // Writes `text` on a new connection and reads `lines` answer lines.
  std::vector<json> talk(const std::string& text, int lines) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit into sun_path, which holds 108 bytes on Linux including the final zero.
    std::strcpy(address.sun_path, server_->path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    char buffer[4096];
    // A missing answer ends the read after 10 s instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // One read may bring part of a line or several lines, so newlines are counted, not reads.
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      const auto n = ::read(fd, buffer, sizeof(buffer));
      // The server closed the connection, or the time ran out; the caller then gets fewer answers
      // than it asked for.
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<json> answers;
    // Only complete lines are parsed. For "{}\n{}\n" the first runs from 0 to 2, the next starts
    // at 3, and the search after the second newline finds nothing and ends the loop.
    for (std::size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1)
      answers.push_back(json::parse(got.substr(start, end - start)));
    return answers;
  }

  fs::path dir_;
  std::unique_ptr<sim::ControlServer> server_;
};

TEST_F(ControlSocket, OnlyTheUserCanReachTheSocketAndItsFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(server_->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent is the "nested" folder that the server made.
  ASSERT_EQ(::stat(server_->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Copied, because the path is needed after the server that holds it is gone.
  const auto path = server_->path();
  server_.reset();
  // Stopping the server removes its socket file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ControlSocket, EachLineIsAnsweredInOrderOnOneConnection) {
  // All four lines go out in one write, so the server has to split them, and the line that is not
  // JSON must not end the connection.
  const auto answers = talk(
      "{\"op\":\"front\",\"window\":\"Counter-Strike 2\",\"id\":1}\n"
      "not json\n"
      "{\"op\":\"inject_failure\",\"call\":\"CreateTexture2D\",\"code\":\"0x887A0005\",\"id\":2}\n"
      "{\"op\":\"observe\",\"id\":3}\n",
      4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (json{{"ok", true}, {"id", 1}}));
  EXPECT_EQ(answers[1]["ok"], false);
  // Without "times" a failure is injected for one call.
  EXPECT_EQ(answers[2]["pending"], 1);
  EXPECT_EQ(answers[3]["desktop"]["windows"][0]["title"], "Counter-Strike 2");
  // The server runs inside this process, so the failure it set can be read directly.
  EXPECT_EQ(sim::pending_failures("CreateTexture2D"), 1);
}

// The stat file of this process's thread named `name`, opened (read again with
// thread_ticks while no descriptor is left); -1 when there is none.
int open_thread_stat(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    // Linux keeps at most 15 characters of a thread name, so callers must pass the shortened form,
    // such as "orvex-sim-contr".
    std::getline(std::ifstream(task.path() / "comm"), comm);
    // The caller owns the descriptor and closes it.
    if (comm == name) return ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

// The CPU time (clock ticks, user and system) in a thread's stat file.
long thread_ticks(int stat_fd) {
  char text[1024];
  // Reading at offset 0 gives fresh values each time from the same descriptor, without opening
  // anything.
  const auto n = ::pread(stat_fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return -1;
  const std::string stat(text, static_cast<std::size_t>(n));
  // The second field is the thread name in parentheses and may contain spaces or brackets, so
  // counting starts after the last ')'. Two characters on is field 3, where the loop begins.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)  // fields 14 and 15: user and system time
    if (i >= 14) ticks += std::stol(field);
  return ticks;
}

// Every descriptor of the process taken (a soft limit just above those open, filled)
// while it lives.
struct DescriptorsTaken {
  // `any_fd` must be open, since it is duplicated to fill the table.
  explicit DescriptorsTaken(int any_fd) {
    ::getrlimit(RLIMIT_NOFILE, &before);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit tight = before;
    // The limit is one above the highest number allowed: with 20 as the highest open descriptor it
    // becomes 28, leaving 21 to 27 and any gaps below to fill. This keeps the filling short even
    // where the normal limit is large.
    tight.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // dup() takes the lowest free number, so gaps are filled too, until it fails at the limit.
    for (int fd; (fd = ::dup(any_fd)) >= 0;) filler.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
  }
  rlimit before{};
  std::vector<int> filler;
};

TEST_F(ControlSocket, AcceptingPausesWhileDescriptorsRunOutAndResumesAfter) {
  // The socket and the stat file are opened before the descriptors are taken; afterwards neither
  // could be.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  int stat = -1;  // the thread names itself once it runs
  ASSERT_TRUE(test::eventually([&] { return (stat = open_thread_stat("orvex-sim-contr")) >= 0; })) << "no control thread";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server_->path().c_str());
  const std::string line = "{\"op\":\"observe\",\"id\":7}\n";
  long used = 0;
  {
    DescriptorsTaken taken(client);
    // Succeeds although the server cannot accept yet: the kernel queues the connection, and the
    // line written next waits with it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The waiting connection cannot be taken: the server's thread waits instead of spinning.
    const long start = thread_ticks(stat);
    std::this_thread::sleep_for(1s);
    used = thread_ticks(stat) - start;
  }
  ::close(stat);
  // At the usual 100 ticks per second this allows fewer than 10, a tenth of a second of CPU time
  // in a second of waiting. A loop retrying accept without a pause would use close to all 100.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 10) << "clock ticks used in one second with no descriptor left";

  // Descriptors free again: the connection is taken and answered.
  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string got;
  char buffer[65536];
  while (got.find('\n') == std::string::npos) {
    const auto n = ::read(client, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  ASSERT_NE(got.find('\n'), std::string::npos) << got;
  EXPECT_EQ(json::parse(got.substr(0, got.find('\n')))["id"], 7);
}

TEST_F(ControlSocket, ALineTooLongIsRefusedAndTheConnectionClosed) {
  // 1,048,586 characters without a newline, so the server has to refuse before it has seen the end
  // of a line.
  const auto answers = talk(std::string((1 << 20) + 10, 'x'), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], "message too long");
  EXPECT_EQ(talk("{\"op\":\"observe\"}\n", 1).size(), 1u);  // the server still serves
}

TEST_F(ControlSocket, ASocketPathTakenByAnotherFileIsNotReplaced) {
  // `dir_` exists already, because the server from SetUp made its "nested" folder inside it.
  const auto path = dir_ / "taken";
  std::ofstream(path) << "keep";
  auto server = sim::ControlServer::start(path);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("not a socket"), std::string::npos);
  // The refused start must leave the file in place as a regular file.
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A folder whose status cannot be read (here a symbolic link to itself, which even root
// cannot follow) is refused with a reason instead of throwing.
TEST_F(ControlSocket, AFolderThatCannotBeReadIsRefusedWithAReason) {
  const auto loop = dir_ / "loop";
  fs::create_symlink(loop, loop);
  std::expected<std::unique_ptr<sim::ControlServer>, std::string> server;
  EXPECT_NO_THROW(server = sim::ControlServer::start(loop / "inner" / "sim.sock"));
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("cannot create the socket folder"), std::string::npos) << server.error();
}

TEST_F(ControlSocket, TheClientSendsAMessageBuiltFromItsArguments) {
  // Each call ends as the client exits, in well under a second; beside other suites on two
  // busy cores one took over 10 s.
  constexpr auto kExit = 60s;
  // The first word becomes the op and each name=value a field; 1280 and 720 have to arrive as
  // numbers, since resize refuses text.
  auto resized = test::run_command({ORVEX_SIMCTL, "--socket", server_->path().string(), "resize",
                                    "window=Counter-Strike 2", "width=1280", "height=720"},
                                   {.timeout = kExit});
  ASSERT_TRUE(resized) << resized.error();
  // The exit code tells the outcome: 0 when the answer is ok, 1 when the server refused, 2 when no
  // server could be reached.
  EXPECT_EQ(resized->exit_code, 0) << resized->err;
  EXPECT_EQ(json::parse(resized->out), (json{{"ok", true}}));
  // "Counter-Strike 2" is the front window of the default desktop, so the client's change shows up
  // here.
  EXPECT_EQ(window_rect(foreground_window()).value_or(Rect{}), (Rect{0, 0, 1280, 720}));

  // A whole JSON message can be given as the argument instead. Handle 1 belongs to no window, so
  // the server refuses it.
  auto refused = test::run_command({ORVEX_SIMCTL, "--socket", server_->path().string(), R"({"op":"close","window":1})"},
                                   {.timeout = kExit});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_EQ(json::parse(refused->out)["ok"], false);

  auto nobody = test::run_command({ORVEX_SIMCTL, "--socket", (dir_ / "none.sock").string(), "observe"}, {.timeout = kExit});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->exit_code, 2);
}

TEST(ControlSocketPath, TheTemplateTakesThePid) {
  ::setenv("ORVEX_SIM_SOCKET", "/run/x/orvex-sim-{pid}.sock", 1);
  EXPECT_EQ(sim::control_socket_path_for(42), "/run/x/orvex-sim-42.sock");
  ::unsetenv("ORVEX_SIM_SOCKET");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  // With the variable unset, the socket goes into an "orvex" folder under the user's runtime
  // directory, again with the pid in its name.
  EXPECT_EQ(sim::control_socket_path_for(42), "/run/user/1000/orvex/orvex-sim-42.sock");
}

}  // namespace
}  // namespace orvex::platform
