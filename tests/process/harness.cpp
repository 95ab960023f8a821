/*
 * Starts a program inside a throwaway folder, talks to it over HTTP or a Unix socket, and takes it
 * down again. Construction makes the folder, builds the environment and spawns the program; the
 * run file the program writes then supplies the token and origin that each request needs, so the
 * first request also waits for start-up. Output goes to two log files in that folder, which tests
 * can read while the program runs. Destruction ends the process group first, then searches the
 * logs for a sanitizer report, and deletes the folder last. HTTP calls run the curl command, while
 * the control socket keeps a single connection.
 */
#include "process/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

extern char** environ;

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

// How long the program has to end on SIGTERM before it gets SIGKILL.
constexpr auto kStopGrace = 10s;

// The sanitizers' settings (suppression files, exit codes) reach the program as this test
// run sets them.
constexpr std::array kSanitizerOptions = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "TSAN_OPTIONS"};

// The words each sanitizer starts a report with.
constexpr std::array<std::string_view, 4> kReportMarkers = {
    "ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
    "ERROR: LeakSanitizer"};

// mkdtemp replaces the six X characters in place, so after the call the pattern holds the name of
// the new folder.
std::filesystem::path make_sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-process-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Builds the whole environment, not additions to the test's own: a variable absent from this map
// does not reach the program. The folders named through dir are created as a side effect.
std::map<std::string, std::string> sandbox_env(const std::filesystem::path& root) {
  const auto dir = [&](const char* name) {
    auto p = root / name;
    std::filesystem::create_directories(p);
    return p.string();
  };
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"HOME", dir("home")},
      {"USERPROFILE", dir("home")},
      {"LOCALAPPDATA", dir("home/AppData/Local")},
      {"APPDATA", dir("home/AppData/Roaming")},
      {"XDG_CONFIG_HOME", dir("home/.config")},
      {"XDG_DATA_HOME", dir("home/.local/share")},
      {"XDG_CACHE_HOME", dir("home/.cache")},
      {"XDG_STATE_HOME", dir("home/.local/state")},
      {"XDG_RUNTIME_DIR", dir("run")},
      {"ORVEX_HOST", "http"},
      {"ORVEX_HTTP_PORT", "0"},
      {"ORVEX_TEST_ENDPOINTS", "1"},
      {"ORVEX_SHELL_XDG_OPEN", "0"},  // links and sign-in pages are recorded, not opened
      {"ORVEX_RUN_FILE", (root / "run" / "orvex-run.json").string()},
  };
  // Replaces the mode left by the umask with 0700, as the XDG rules ask of a runtime folder. It
  // has to follow the map, whose XDG_RUNTIME_DIR entry creates the folder.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  for (const char* name : kSanitizerOptions) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

}  // namespace

std::filesystem::path app_binary() { return ORVEX_APP_BINARY; }

namespace {

nlohmann::json quiet_desktop_json() {
  const nlohmann::json monitor = {
      {"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}, {"primary", true}, {"content", "changing"}};
  return {{"monitors", {monitor}}, {"adapters", {{{"vendor", "nvidia"}}}}};
}

}  // namespace

std::pair<std::string, std::string> quiet_desktop(const std::filesystem::path& file) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a program can be given its name.
  std::ofstream(file) << quiet_desktop_json().dump();
  return {"ORVEX_SIM_DESKTOP", file.string()};
}

std::pair<std::string, std::string> quiet_desktop() { return sim_desktop(quiet_desktop_json(), "quiet-desktop"); }

std::pair<std::string, std::string> sim_desktop(const nlohmann::json& desktop, const std::string& name) {
  // The process id keeps test processes running side by side apart. A second call with the same
  // name in one process rewrites the same file.
  const auto file = std::filesystem::temp_directory_path() / ("orvex-" + name + "-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << desktop.dump();
  return {"ORVEX_SIM_DESKTOP", file.string()};
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  // With the error code, a process that is already gone gives an empty list instead of an
  // exception. A thread that ends before its comm file is read contributes an empty name.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

// Markers are tried in the order of the array, so with several reports the answer is the one whose
// marker is listed first, not the one that appears first in the output.
std::optional<std::string> sanitizer_report(std::string_view output) {
  for (std::string_view marker : kReportMarkers) {
    const auto at = output.find(marker);
    if (at == std::string_view::npos) continue;
    const auto begin = output.rfind('\n', at);
    const auto start = begin == std::string_view::npos ? 0 : begin + 1;
    // For "log\n==12==ERROR: AddressSanitizer" the marker is at 10 and the newline before it at 3,
    // so the line starts at 4 and keeps its "==12==" prefix. Without a closing newline find gives
    // npos, and substr cuts the oversized count at the end of the text.
    return std::string(output.substr(start, output.find('\n', at) - start));
  }
  return std::nullopt;
}

AppProcess::AppProcess(Options options) : sandbox_(make_sandbox()) {
  exe_ = options.binary.value_or(app_binary());
  if (options.copy_as) {
    std::filesystem::create_directories(sandbox_ / "bin");
    const auto source = exe_;
    exe_ = sandbox_ / "bin" / *options.copy_as;
    std::filesystem::copy_file(source, exe_);
  }
  if (options.leftovers) {
    // The names come from exe_ after any copy: with copy_as both files land in the sandbox's bin
    // folder, otherwise beside the original.
    std::ofstream(exe_.string() + ".old") << "old copy";
    std::ofstream(exe_.string() + ".new") << "new copy";
  }
  spawn(options);
}

void AppProcess::spawn(const Options& options) {
  auto env = sandbox_env(sandbox_);
  // Applied after the sandbox's entries, so a test's value wins over the default of the same name.
  for (const auto& [k, v] : options.env) env[k] = v;
  run_file_path_ = env["ORVEX_RUN_FILE"];
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_lines is complete, because a later push_back could move the
  // strings and leave them dangling. The argv vectors below follow the same order.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{exe_.string()};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto out = (sandbox_ / "stdout.log").string(), err = (sandbox_ / "stderr.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
  // stop() signal -pid_ and reach the program's children without hitting the test.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, exe_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. Resetting pid_ to -1 matters
  // because stop() would otherwise signal a meaningless group.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << exe_ << ": " << strerror(rc);
  }
  // An empty ORVEX_RUN_FILE leaves the program its own per-process run file.
  if (run_file_path_.empty())
    run_file_path_ = std::filesystem::path(env["XDG_RUNTIME_DIR"]) / "orvex" / ("http-" + std::to_string(pid_) + ".json");
}

AppProcess::~AppProcess() {
  stop();
  // Read only after stop(), since a leak report may be written during exit, and before the sandbox
  // holding the logs is removed.
  const auto report = sanitizer_report(out() + err());
  if (report) ADD_FAILURE() << exe_.filename() << " wrote a sanitizer report: " << *report;
  if (report || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "--- application stdout ---\n%s\n--- application stderr ---\n%s\n", out().c_str(),
                 err().c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(sandbox_, ignored);
}

// SIGTERM to the group first, so the program can end the way it does when asked (and the
// sanitizers can write their exit reports), SIGKILL once the grace has passed.
void AppProcess::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!wait_exit(kStopGrace)) {
    kill(-pid_, SIGKILL);
    int status = 0;
    // After SIGKILL this blocking wait reaps the child so that no zombie stays behind; exit_code_
    // is not filled on this path.
    waitpid(pid_, &status, 0);
  }
  kill(-pid_, SIGKILL);  // anything the program left in its group
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the recorded code answers later calls.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // Polled before the deadline is checked, so a limit of 0 ms still looks once.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A death by signal is given as the shell does: SIGTERM (15) becomes 143, SIGKILL (9)
      // becomes 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Not a pure query: if the program has just ended, this call reaps it and records its exit code.
bool AppProcess::running() { return !wait_exit(0ms).has_value(); }

const nlohmann::json& AppProcess::run_file() {
  if (run_file_) return *run_file_;
  // Ends when the file is written or the program ends; on two loaded cores a start has taken
  // longer than 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && running()) {
    const auto text = read_file(run_file_path_);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    // A missing or half-written file fails to parse and is discarded without an exception, so the
    // loop tries again. Only a document with a token is cached.
    if (!parsed.is_discarded() && parsed.contains("token")) {
      run_file_ = std::move(parsed);
      return *run_file_;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no run file at " << run_file_path_;
  // Static because a reference is returned. It is an object, not null, so that value() in the
  // callers yields their defaults instead of throwing.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

std::string AppProcess::origin() { return run_file().value("origin", std::string("http://127.0.0.1:0")); }

HttpResponse AppProcess::get(const std::string& path) {
  const std::string token = run_file().value("token", "");
  return curl({"-H", "X-Orvex-Token: " + token, origin() + path});
}

HttpResponse AppProcess::post(const std::string& path, const std::string& body) {
  const std::string token = run_file().value("token", "");
  return curl({"-X", "POST", "-H", "X-Orvex-Token: " + token, "-H", "Content-Type: application/json",
               "--data-binary", body, origin() + path});
}

HttpResponse AppProcess::invoke(const std::string& command, const nlohmann::json& args) {
  return post("/invoke/" + command, args.dump());
}

nlohmann::json AppProcess::windows() {
  auto response = get("/test/windows");
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  // An unreadable answer becomes an empty list, so window() finds nothing and a polling caller
  // simply tries again.
  return parsed.is_discarded() ? nlohmann::json::array() : parsed;
}

std::optional<nlohmann::json> AppProcess::window(const std::string& label) {
  for (const auto& w : windows())
    if (w.value("label", "") == label) return w;
  return std::nullopt;
}

bool AppProcess::wait_windows(const std::function<bool(const nlohmann::json&)>& ready,
                              std::chrono::milliseconds limit) {
  // The deadline is checked between polls, so a slow request can carry the wait past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(windows())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool AppProcess::wait_buffered(std::uint64_t gops, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const auto status = nlohmann::json::parse(invoke("get_replay_status").body, nullptr, false);
        // An answer that is no JSON object counts as not ready, and a missing count as 0.
        return status.is_object() && status.value("gop_count", std::uint64_t{0}) >= gops;
      },
      limit, 200ms);
}

std::string AppProcess::out() const { return read_file(sandbox_ / "stdout.log"); }
std::string AppProcess::err() const { return read_file(sandbox_ / "stderr.log"); }

}  // namespace orvex::test

namespace orvex::test {

HttpResponse curl(const std::vector<std::string>& args, std::chrono::seconds limit) {
  char dir_pattern[] = "/tmp/orvex-curl-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_pattern);
  // The body goes to a file, which leaves standard output to the status code that -w prints.
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", std::to_string(limit.count()),
                                   "-D", (dir / "headers").string(), "-o", (dir / "body").string(),
                                   "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  HttpResponse response;
  // Five seconds more than curl's own limit (65 against the default 60), so curl normally times
  // out by itself before it is killed.
  auto result = run_command(argv, {.timeout = limit + std::chrono::seconds(5)});
  // The status stays 0 when curl could not be run; curl prints 000 when no response came, which
  // also reads as 0.
  if (result && !result->out.empty()) response.status = std::atoi(result->out.c_str());
  response.body = read_file(dir / "body");
  response.headers = read_file(dir / "headers");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return response;
}

// Close-on-exec keeps the connection out of programs the test starts while it is open.
ControlLine::ControlLine(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Bounds each recv at 30 s, not the answer as a whole.
  const timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    // Marks the line as unusable: ask() then answers null and the destructor closes nothing.
    fd_ = -1;
  }
}

ControlLine::~ControlLine() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlLine::ask(const nlohmann::json& message) {
  const auto line = message.dump() + "\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the test
  // process.
  if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return nlohmann::json();
  // A stream keeps no message boundaries: an answer may come in pieces, or together with the start
  // of the next, so bytes gather in pending_ until a newline.
  while (pending_.find('\n') == std::string::npos) {
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return nlohmann::json();
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = pending_.find('\n');
  auto answer = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
  // Drops the answer and its newline and keeps the rest for the next call: with {"ok":true} the
  // newline is at 11, so 12 bytes go. This happens even if the line did not parse, so it cannot
  // block later answers.
  pending_.erase(0, end + 1);
  return answer.is_discarded() ? nlohmann::json() : answer;
}

}  // namespace orvex::test
