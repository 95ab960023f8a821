/*
 * Starts a private Xvfb server for a test and takes it down again. The start makes a temporary
 * folder, writes a random cookie into an authority file there, spawns the server with a pipe on
 * descriptor 3 and waits for the display number on that pipe. The object owns the folder and the
 * process from the moment each exists, so a start that gives up halfway is cleaned up by the same
 * destructor that ends a normal run.
 */
#include "process/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace orvex::test {

namespace {

using namespace std::chrono_literals;

// Looks in these three folders only, not in PATH; an empty path means not found.
std::filesystem::path find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto path = std::filesystem::path(dir) / name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The authority format stores numbers high byte first: the cookie length 16 is written as 00 10.
void put16(std::ofstream& out, std::size_t value) {
  out.put(static_cast<char>((value >> 8) & 0xff));
  out.put(static_cast<char>(value & 0xff));
}

// One entry of family "wild" (any address, any display number), so the entry is good
// for whatever display number Xvfb picks.
bool write_authority(const std::filesystem::path& path, const std::array<std::uint8_t, 16>& cookie) {
  std::ofstream out(path, std::ios::binary);
  const std::string name = "MIT-MAGIC-COOKIE-1";
  put16(out, 0xffff);
  put16(out, 0);  // address
  put16(out, 0);  // display number
  put16(out, name.size());
  out.write(name.data(), static_cast<std::streamsize>(name.size()));
  put16(out, cookie.size());
  out.write(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  return static_cast<bool>(out);
}

// Reads the display number Xvfb writes once it is ready (bounded: on two loaded cores its
// start has taken more than 15 s).
std::string read_display_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at the deadline ten times a second even when nothing
    // arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file: the server closed its end without finishing the line.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = text.find('\n');
  // Without the newline the number may be cut short, a 1 that was to be 12, so it is not used.
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace

bool XvfbDisplay::available() { return !find_program("Xvfb").empty(); }

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(int width, int height) {
  std::unique_ptr<XvfbDisplay> display(new XvfbDisplay());
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-xvfb-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  display->dir_ = pattern;
  display->authority_ = display->dir_ / "Xauthority";
  std::random_device random;
  for (auto& byte : display->cookie_) byte = static_cast<std::uint8_t>(random());
  if (!write_authority(display->authority_, display->cookie_)) return nullptr;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string xvfb = find_program("Xvfb").string(), log = (display->dir_ / "xvfb.log").string();
  std::vector<std::string> args = {xvfb,           "-displayfd", "3",       "-screen", "0", screen, "-nolisten",
                                   "tcp",          "-auth",      display->authority_.string()};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of the log, so that errors go there too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&display->pid_, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end, a server that died would never show as end of file.
  close(fds[1]);
  // Keeps the destructor from signalling a process that was never started.
  if (rc != 0) display->pid_ = -1;
  const auto number = rc == 0 ? read_display_number(fds[0]) : std::string();
  close(fds[0]);
  if (number.empty()) return nullptr;
  display->name_ = ":" + number;
  return display;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // Up to 200 waits of 10 ms, about two seconds, before the server is killed.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) != 0;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::map<std::string, std::string> XvfbDisplay::env() const {
  // With a display the shell stand-in would start the desktop's opener: tests record only.
  return {{"DISPLAY", name_}, {"XAUTHORITY", authority_.string()}, {"ORVEX_SHELL_XDG_OPEN", "0"}};
}

}  // namespace orvex::test
