#include "platform/sim/control_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/control.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/run_files.hpp"
#include "runtime/thread.hpp"

namespace orvex::platform::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLine = 1 << 20;
// With no descriptor (or memory) left to accept a connection, accepting pauses this long:
// the listening socket stays readable meanwhile, and watching it would spin. The pauses
// are logged at most once per kPauseLogInterval.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kPauseLogInterval{10};

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Creates the missing folders of `dir`, each 0700. A folder whose status cannot be read
// (no permission, a link loop) is an error, never an exception.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return {};
  if (ec) return std::unexpected(fmt::format("cannot create the socket folder: {}: {}", dir.string(), ec.message()));
  if (auto parent = make_private_dirs(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(errno_text(fmt::format("cannot create the socket folder {}", dir.string())));
}

// Removes a socket left at `path`; refuses any other kind of file.
std::expected<void, std::string> clear_stale(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", path.string()));
  ::unlink(path.c_str());
  return {};
}

// Binds under a temporary name, restricts it to 0600, then renames it into place, so the
// socket is never reachable at its path with wider permissions.
std::expected<int, std::string> bind_private(const fs::path& path) {
  const fs::path temporary = path.string() + fmt::format(".{}.tmp", getpid());
  sockaddr_un address{};
  if (temporary.native().size() >= sizeof(address.sun_path))
    return std::unexpected(fmt::format("socket path too long: {}", path.string()));
  if (auto made = make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  for (const auto& p : {path, temporary})
    if (auto cleared = clear_stale(p); !cleared) return std::unexpected(cleared.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, temporary.c_str(), temporary.native().size());
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::chmod(temporary.c_str(), 0600) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0 &&
                  ::listen(fd, 16) == 0;
  if (!ok) {
    auto error = errno_text(fmt::format("cannot listen on {}", path.string()));
    ::unlink(temporary.c_str());
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

struct Client {
  int fd = -1;
  std::string pending;
};

std::string answer_line(std::string_view line) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  nlohmann::json answer = message.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "the message is not JSON"}}
                                                 : handle_control_message(message);
  return answer.dump() + "\n";
}

// Reads what the client sent and answers every complete line; false when the connection
// is to be closed.
bool serve(Client& client) {
  char buffer[65536];
  const auto got = ::recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) return false;
  client.pending.append(buffer, static_cast<std::size_t>(got));
  for (auto end = client.pending.find('\n'); end != std::string::npos; end = client.pending.find('\n')) {
    const std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!send_all(client.fd, answer_line(line))) return false;
  }
  if (client.pending.size() <= kMaxLine) return true;
  send_all(client.fd, R"({"ok":false,"error":"message too long"})" "\n");
  return false;
}

}  // namespace

struct ControlServerState {
  int listen_fd = -1;
  int wake_fd = -1;
  runtime::Thread thread;
  std::vector<Client> clients;

  // Until then the listening socket is not watched (descriptors ran out).
  std::chrono::steady_clock::time_point accept_paused_until{};
  std::chrono::steady_clock::time_point last_pause_log{};

  void pause_accepting(int error) {
    const auto now = std::chrono::steady_clock::now();
    accept_paused_until = now + kAcceptPause;
    if (now - last_pause_log < kPauseLogInterval) return;
    last_pause_log = now;
    log::warn(log::target::platform, "Control socket: cannot accept connections ({}); pausing",
              std::strerror(error));
  }

  void accept_client() {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) pause_accepting(errno);
    if (fd < 0) return;
    if (!same_user(fd)) {
      log::warn(log::target::platform, "Control socket: refused a peer of another user");
      ::close(fd);
      return;
    }
    timeval limit{2, 0};  // a peer that stops reading cannot hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    clients.push_back({fd, {}});
  }

  // The poll time-out: none, or what is left of a pause.
  int paused_for_ms() const {
    const auto left = accept_paused_until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void run() {
    for (;;) {
      const int pause_ms = paused_for_ms();
      // poll() skips a negative descriptor: a paused listener is not watched.
      std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {pause_ms < 0 ? listen_fd : -1, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), pause_ms) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0 || serve(clients[i])) continue;
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents != 0) accept_client();
    }
  }

  ~ControlServerState() {
    for (const auto& c : clients) ::close(c.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

fs::path control_socket_path_from_env() { return control_socket_path_for(static_cast<std::uint32_t>(getpid())); }

namespace {

// The path's template, "{pid}" standing for a process id; empty when there is none.
std::string socket_template_from_env() {
  std::string pattern = runtime::env_text("ORVEX_SIM_SOCKET");
  if (!pattern.empty()) return pattern;
  if (auto runtime = runtime::env_text("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime + "/orvex/orvex-sim-{pid}.sock";
  if (auto home = runtime::env_text("HOME"); !home.empty()) return home + "/.cache/orvex/orvex-sim-{pid}.sock";
  return {};
}

// Removes the sockets of the template that runs which no longer run left behind (a run
// killed, or cut off, ends without removing its own).
void remove_sockets_of_ended_runs(const std::string& pattern) {
  const fs::path path(pattern);
  const auto file = path.filename().string();
  const auto at = file.find("{pid}");
  if (at == std::string::npos || path.parent_path().string().find("{pid}") != std::string::npos) return;
  const std::string prefix = file.substr(0, at);
  const std::string suffix = file.substr(at + 5);
  const auto removed = runtime::remove_files_of_ended_runs(
      path.parent_path(),
      {prefix, [&suffix](std::string_view rest) { return rest == suffix; }, fs::file_type::socket});
  for (const auto& socket : removed)
    log::info(log::target::platform, "Removed the control socket of a run that ended: {}", socket.string());
}

}  // namespace

fs::path control_socket_path_for(std::uint32_t process_id) {
  std::string pattern = socket_template_from_env();
  if (pattern.empty()) return {};
  const std::string pid = std::to_string(process_id);
  for (auto at = pattern.find("{pid}"); at != std::string::npos; at = pattern.find("{pid}", at + pid.size()))
    pattern.replace(at, 5, pid);
  return fs::path(pattern);
}

ControlServer::ControlServer(fs::path path, std::shared_ptr<ControlServerState> state)
    : path_(std::move(path)), state_(std::move(state)) {}

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(const fs::path& path) {
  auto state = std::make_shared<ControlServerState>();
  auto fd = bind_private(path);
  if (!fd) return std::unexpected(fd.error());
  state->listen_fd = *fd;
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake_fd < 0) return std::unexpected(errno_text("eventfd"));
  auto thread = runtime::Thread::start({"orvex-sim-control", 0}, [state] { state->run(); });
  if (!thread) {
    ::unlink(path.c_str());
    return std::unexpected(thread.error());
  }
  state->thread = std::move(*thread);
  return std::unique_ptr<ControlServer>(new ControlServer(path, std::move(state)));
}

ControlServer::~ControlServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof(one));
  state_->thread.join();
  ::unlink(path_.c_str());
}

namespace {
std::mutex started_mutex;
std::expected<std::string, std::string>* started = nullptr;
// The process's server: never destroyed, since the process ends with _exit.
ControlServer* serving = nullptr;
}  // namespace

void remove_control_socket_file() {
  std::lock_guard lock(started_mutex);
  if (started == nullptr || !*started) return;
  std::error_code ignored;
  std::filesystem::remove(**started, ignored);
}

std::expected<std::string, std::string> start_control_socket() {
  std::lock_guard lock(started_mutex);
  if (started) return *started;
  const auto path = control_socket_path_from_env();
  // The keyboard's held keys start as the desktop file says.
  if (auto hook = std::dynamic_pointer_cast<InMemoryKeyboardHook>(keyboard_hook()))
    for (auto vk : desktop().snapshot().keys_down) hook->set_key_down(vk, true);
  remove_sockets_of_ended_runs(socket_template_from_env());
  if (path.empty()) {
    started = new std::expected<std::string, std::string>(std::unexpected(std::string("no path for the control socket")));
    return *started;
  }
  auto server = ControlServer::start(path);
  if (server) serving = server->release();
  started = serving ? new std::expected<std::string, std::string>(serving->path().string())
                    : new std::expected<std::string, std::string>(std::unexpected(server.error()));
  return *started;
}

}  // namespace orvex::platform::sim
