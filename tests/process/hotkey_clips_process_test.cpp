// Clips from the hotkeys of the real binary on the default virtual desktop: the buffer armed
// through the http host, Alt+F10 and Alt+F9 pressed through the desktop's control socket,
// the "replay-saved" events read back, and the files judged by ffprobe and ffmpeg; also a
// save while another process floods the pages' port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "process/harness.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json config(const fs::path& folder) {
  return {{"resolution", "P720"},           {"framerate", "Fps30"},
          {"bitrate_mbps", 10},             {"buffer_duration_secs", 30},
          {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
          {"output_directory", folder.string()}};
}

// A request to the virtual desktop's control socket, answered as JSON.
json simctl(AppProcess& app, const std::vector<std::string>& request) {
  std::vector<std::string> argv = {ORVEX_SIMCTL, "--socket",
                                   app.run_file().value("control_socket", json()).get<std::string>()};
  argv.insert(argv.end(), request.begin(), request.end());
  auto answered = run_command(argv, {.timeout = 10s});
  EXPECT_TRUE(answered.has_value() && answered->ok());
  return answered ? json::parse(answered->out, nullptr, false) : json();
}

void press(AppProcess& app, const std::vector<std::string>& keys) {
  simctl(app, {"key_chord", "keys=" + json(keys).dump()});
}

// The paths sent with "replay-saved" so far, waiting (bounded) until there are `count`.
std::vector<std::string> saved_paths(AppProcess& app, std::size_t count) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300 && paths.size() < count; ++i) {
    paths.clear();
    for (const auto& e : json::parse(app.get("/test/events").body))
      if (e["event"] == "replay-saved") paths.push_back(e["payload"].get<std::string>());
    if (paths.size() < count) std::this_thread::sleep_for(100ms);
  }
  return paths;
}

// ffprobe sees one H.264 High video stream with key frames and frames, the ISO brands,
// and ffmpeg decodes the whole file without an error. The clip keeps the captured times
// (variable frame rate), so the decode keeps the file's time base: at ffmpeg's default,
// a frame rate it guesses, two frames closer than one guessed interval would collide.
void expect_clean_clip(const fs::path& file) {
  auto probed = run_command({"ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json",
                             file.string()},
                            {.timeout = 30s});
  ASSERT_TRUE(probed.has_value() && probed->ok()) << file;
  const auto info = json::parse(probed->out);
  ASSERT_GE(info["streams"].size(), 1u);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["time_base"], "1/1000000");
  EXPECT_GT(std::stoi(video["nb_read_packets"].get<std::string>()), 10);
  // The default desktop plays sound: the system audio rides along as AAC LC.
  ASSERT_EQ(info["streams"].size(), 2u) << probed->out;
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(info["streams"][1]["profile"], "LC");
  EXPECT_EQ(info["streams"][1]["sample_rate"], "48000");
  EXPECT_EQ(info["format"]["tags"]["major_brand"], "isom");
  EXPECT_EQ(info["format"]["tags"]["compatible_brands"], "isomiso2avc1mp41");
  auto decoded = run_command({"ffmpeg", "-v", "error", "-i", file.string(), "-enc_time_base", "-1", "-f", "null", "-"},
                             {.timeout = 60s});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->ok());
  EXPECT_EQ(decoded->err, "") << file;
}

TEST(HotkeyClips, AltF10SavesTheBufferAndAltF9TwiceRecords) {
  AppProcess app({.args = {"--skip-update"}});
  const fs::path clips = app.sandbox() / "clips";
  auto armed = app.invoke("start_replay_buffer", {{"config", config(clips)}});
  ASSERT_EQ(armed.status, 200) << armed.body;
  std::this_thread::sleep_for(4s);

  press(app, {"Alt", "F10"});
  const auto saved = saved_paths(app, 1);
  ASSERT_EQ(saved.size(), 1u) << app.get("/test/events").body;
  EXPECT_EQ(fs::path(saved[0]).parent_path(), clips);
  EXPECT_TRUE(fs::path(saved[0]).filename().string().starts_with("Clip_30s_"));
  expect_clean_clip(saved[0]);
  // The clip chime: played from memory, asynchronously, without a default sound.
  const auto sounds = simctl(app, {"observe"})["sounds"];
  ASSERT_EQ(sounds.size(), 1u) << sounds;
  EXPECT_EQ(sounds[0]["flags"], 7);

  std::this_thread::sleep_for(500ms);  // past the listener's quiet time after a match
  press(app, {"Alt", "F9"});
  std::this_thread::sleep_for(3s);
  press(app, {"Alt", "F9"});
  const auto both = saved_paths(app, 2);
  ASSERT_EQ(both.size(), 2u) << app.get("/test/events").body;
  EXPECT_TRUE(fs::path(both[1]).filename().string().starts_with("Recording_"));
  expect_clean_clip(both[1]);
  EXPECT_EQ(json::parse(app.invoke("get_replay_status").body)["last_saved_path"], both[1]);
  EXPECT_EQ(simctl(app, {"observe"})["sounds"].size(), 1u);  // a recording plays no chime
}

// The README's save-hotkey command of its First run, as written there.
std::string readme_hotkey_command() {
  std::ifstream readme(fs::path(ORVEX_SOURCE_DIR) / "README.md");
  std::string line;
  while (std::getline(readme, line)) {
    if (line.find("orvex-simctl --pid") == std::string::npos) continue;
    line.erase(0, line.find_first_not_of(' '));
    return line;
  }
  return {};
}

// The children of process `pid`, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream list(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "children");
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// The README's command run as a user would: `pgrep -nx orvex` must find the program by
// its executable's name. The program and the command share a PID namespace of their own,
// so the newest "orvex" is this test's program, whatever else runs on the machine; the
// desktop is the built-in one, whose game in front arms the buffer by itself.
TEST(HotkeyClips, TheReadmeHotkeyCommandSavesAClip) {
  const auto command = readme_hotkey_command();
  ASSERT_NE(command, "") << "README.md has no orvex-simctl --pid command";
  auto probe = run_command({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {.timeout = 10s});
  if (!probe || !probe->ok()) GTEST_SKIP() << "no PID namespace can be made here";

  AppProcess app({.args = {"--pid", "--fork", "--mount-proc", "--kill-child", app_binary().string(), "--skip-update"},
                  .binary = fs::path("/usr/bin/unshare")});
  ASSERT_FALSE(app.run_file().empty());  // the program is up (and no longer unshare's fork)
  pid_t program = 0;
  ASSERT_TRUE(eventually([&] {
    const auto children = children_of(app.pid());
    program = children.empty() ? 0 : children.front();
    return program != 0;
  }));
  std::string name;
  std::getline(std::ifstream(fs::path("/proc") / std::to_string(program) / "comm"), name);
  EXPECT_EQ(name, "orvex") << "the process keeps its executable's name";

  // The command from the README's folder: `build/` is the build folder.
  const fs::path root = app.sandbox() / "clone";
  fs::create_directories(root);
  fs::create_directory_symlink(ORVEX_BUILD_DIR, root / "build");
  const std::vector<std::string> in_namespace = {"nsenter", "--target", std::to_string(program), "--pid", "--mount",
                                                 "sh", "-c", "cd '" + root.string() + "' && " + command};
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (app.sandbox() / "run").string()}};
  auto found = run_command({"nsenter", "--target", std::to_string(program), "--pid", "--mount", "pgrep", "-nx", "orvex"},
                           {.timeout = 10s});
  ASSERT_TRUE(found && found->ok()) << "pgrep -nx orvex found nothing";

  // The buffer armed by itself and holding a few key frames, as a user sees the chip count.
  ASSERT_TRUE(eventually(
      [&] {
        const auto status = json::parse(app.invoke("get_replay_status").body, nullptr, false);
        return status.is_object() && status.value("gop_count", std::uint64_t{0}) >= 2;
      },
      120s, 200ms))
      << app.invoke("get_replay_status").body;
  // Its threads keep their own names.
  const auto threads = thread_names(program);
  EXPECT_TRUE(std::ranges::any_of(threads, [](const std::string& t) { return t.starts_with("orvex-"); }))
      << json(threads).dump();
  auto pressed = run_command(in_namespace, {.timeout = 20s, .env = env});
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  ASSERT_TRUE(pressed->ok()) << command << "\n" << pressed->out << pressed->err;
  const auto saved = saved_paths(app, 1);
  ASSERT_EQ(saved.size(), 1u) << app.get("/test/events").body;
  EXPECT_EQ(fs::path(saved[0]).parent_path(), app.sandbox() / "home" / "Videos" / "RirovadUrezovo");
  expect_clean_clip(saved[0]);
}

// A connection to 127.0.0.1:<port> that is opened and never used; the connect may still
// be in progress.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// One connection to the program's control socket, opened (and answered once) before a
// flood takes the descriptors, so that a request sent during the flood reaches the
// program at once: a new connection would wait in the listen queue until descriptors are
// free again. Answers are read with a bound.
class ControlLine {
 public:
  explicit ControlLine(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ControlLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;

  // The answer to one message; null when none came.
  json ask(const json& message) {
    const auto line = message.dump() + "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return json();
    while (pending_.find('\n') == std::string::npos) {
      char buffer[65536];
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return json();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n');
    auto answer = json::parse(pending_.substr(0, end), nullptr, false);
    pending_.erase(0, end + 1);
    return answer.is_discarded() ? json() : answer;
  }

 private:
  int fd_;
  std::string pending_;
};

// Another local user holds thousands of idle connections to the pages' port while the
// program may open 4096 files: the hotkey still saves its clip, and a token call is
// answered once the connections are gone.
TEST(HotkeyClips, AltF10SavesItsClipDuringAFloodOfIdleConnections) {
  constexpr int kFlood = 6000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 512) GTEST_SKIP() << "this test may hold only " << own.rlim_max << " files";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  AppProcess app({.args = {"--nofile=4096:4096", app_binary().string(), "--skip-update"},
                  .binary = fs::path("/usr/bin/prlimit")});
  const fs::path clips = app.sandbox() / "clips";
  auto armed = app.invoke("start_replay_buffer", {{"config", config(clips)}});
  ASSERT_EQ(armed.status, 200) << armed.body;
  const auto port = static_cast<std::uint16_t>(app.run_file().value("port", 0));
  ControlLine control(app.run_file().value("control_socket", json()).get<std::string>());
  ASSERT_TRUE(control.ask({{"op", "observe"}}).is_object()) << "the control socket did not answer";

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(idle_connection(port));
  // The host has taken what it will of the flood: it stopped accepting (no descriptor it
  // may use is left), or it let nearly all of them go again. Meanwhile the buffer fills.
  const auto closed_by_host = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return app.out().find("cannot accept connections") != std::string::npos ||
               std::ranges::count_if(flood, closed_by_host) >= kFlood - 512;
      },
      60s, 100ms))
      << "the host neither stopped accepting nor let the flood go\n" << app.out();
  std::this_thread::sleep_for(2s);  // more of the buffer filled (content, not a wait on an event)
  // Pressed while the flood is held (a press through a new connection would wait for the
  // idle connections' time-out to free descriptors).
  ASSERT_TRUE(control.ask({{"op", "key_chord"}, {"keys", {"Alt", "F10"}}}).is_object()) << "the press was not answered";
  std::vector<fs::path> saved;
  EXPECT_TRUE(eventually(
      [&] {
        saved.clear();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(clips, ignored))
          if (entry.path().extension() == ".mp4") saved.push_back(entry.path());
        return !saved.empty();
      },
      60s, 100ms))
      << app.out();
  for (int fd : flood) ::close(fd);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].filename().string().starts_with("Clip_30s_"));

  const auto closed = std::chrono::steady_clock::now();
  const auto status = app.invoke("get_replay_status");
  EXPECT_EQ(status.status, 200) << status.body;
  // Printed, not asserted: a loaded machine may stretch it.
  std::printf("token call answered %lld ms after the flood closed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - closed)
                                         .count()));
  expect_clean_clip(saved[0]);
}

}  // namespace
}  // namespace orvex::test
