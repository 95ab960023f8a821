#include "framework/http/listener.hpp"

#include <dirent.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

#include "framework/callback_edge.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/peer.hpp"
#include "framework/http/server.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

constexpr int kBacklog = SOMAXCONN;
// Connections taken in one wake-up, so a flood cannot hold the loop.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kBusyPortRetry{100};

// How many more connections may be accepted now: the descriptors left under the soft
// limit, less the reserve; a full batch when that cannot be told.
long accept_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kAcceptBatch;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return kAcceptBatch;
  long entries = 0;
  while (readdir(dir)) ++entries;
  closedir(dir);
  const long open = entries - 3;  // less ".", ".." and the directory's own descriptor
  const long max = static_cast<long>(limit.rlim_cur);
  return max - open - descriptor_reserve(max);
}

std::string gerror_text(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<std::uint16_t, std::string> Listener::listen(std::uint16_t port, std::chrono::milliseconds busy_wait) {
  GError* error = nullptr;
  socket_.reset(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  if (!socket_) return std::unexpected(gerror_text(error, "cannot create a socket"));
  GObjectPtr<GSocketAddress> address(g_inet_socket_address_new_from_string("127.0.0.1", port));
  g_socket_set_blocking(socket_.get(), FALSE);
  g_socket_set_listen_backlog(socket_.get(), kBacklog);
  const auto give_up = std::chrono::steady_clock::now() + busy_wait;
  bool waiting = false;
  while (!g_socket_bind(socket_.get(), address.get(), TRUE, &error)) {
    const bool busy = port != 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
    if (!busy || std::chrono::steady_clock::now() >= give_up) return std::unexpected(gerror_text(error, "cannot bind"));
    g_clear_error(&error);
    if (!std::exchange(waiting, true))
      log::info(log::target::http_host, "port {} is in use; waiting up to {} ms for it to be free", port,
                busy_wait.count());
    std::this_thread::sleep_for(kBusyPortRetry);
  }
  if (!g_socket_listen(socket_.get(), &error)) return std::unexpected(gerror_text(error, "cannot listen"));
  bound_.reset(g_socket_get_local_address(socket_.get(), &error));
  if (!bound_ || !g_socket_address_to_native(bound_.get(), &address_, sizeof address_, &error))
    return std::unexpected(gerror_text(error, "cannot read the bound address"));
  stop_ = eventfd(0, EFD_CLOEXEC);
  passed_signal_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0 || passed_signal_ < 0) return std::unexpected(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  passed_source_.reset(g_unix_fd_source_new(passed_signal_, G_IO_IN));
  g_source_set_callback(passed_source_.get(), G_SOURCE_FUNC(on_passed), this, nullptr);
  g_source_attach(passed_source_.get(), g_main_context_get_thread_default());
  thread_ = std::thread([this] { accept_loop(); });
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound_.get()));
}

Listener::~Listener() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    handed_over_.notify_all();
    eventfd_write(stop_, 1);
    thread_.join();
  }
  passed_source_.reset();
  for (const auto& passed : passed_) ::close(passed.fd);
  for (int fd : {stop_, passed_signal_})
    if (fd >= 0) ::close(fd);
}

void Listener::accept_loop() {
  std::array<pollfd, 2> waits = {pollfd{g_socket_get_fd(socket_.get()), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
  PeerOwners owners;
  for (;;) {
    {
      // At most a batch waits for the UI thread; the rest wait in the listen queue until it
      // has taken them, so the flood cap (Server::take_connection) sees them as they come.
      // The UI thread wakes this one only when it waits here.
      std::unique_lock lock(mutex_);
      accept_waits_ = true;
      handed_over_.wait(lock, [this] { return passed_.size() < static_cast<std::size_t>(kAcceptBatch) || stopping_; });
      accept_waits_ = false;
      if (stopping_) return;
    }
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
    if (waits[1].revents) return;
    if (!waits[0].revents) continue;
    try {
      if (accept_batch(owners)) continue;
    } catch (const std::exception& e) {
      log::error(log::target::http_host, "accepting connections failed: {}", e.what());
    }
    // Paused: the listening socket stays readable while connections wait; waiting on it
    // now would spin.
    if (::poll(&waits[1], 1, static_cast<int>(kAcceptRetry.count())) > 0) return;
  }
}

bool Listener::accept_batch(PeerOwners& owners) {
  const long room = accept_room();
  if (room <= 0) {
    pause_accepting("the descriptors left are kept for the program's own files");
    return false;
  }
  const uid_t own = geteuid();
  std::vector<Passed> taken;
  std::optional<std::string> paused;
  long batch = kAcceptBatch;
  {
    std::lock_guard lock(mutex_);
    batch -= static_cast<long>(passed_.size());
  }
  for (long tried = 0; tried < std::min(batch, room); ++tried) {
    Passed accepted;
    socklen_t size = sizeof accepted.peer;
    const int client = ::accept4(g_socket_get_fd(socket_.get()), reinterpret_cast<sockaddr*>(&accepted.peer), &size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // Would block: every waiting connection is taken. Anything else (out of
      // descriptors, mostly) pauses accepting for a moment.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) paused = std::strerror(errno);
      break;
    }
    if (owners.of(address_, accepted.peer) == own) {
      // Answers are written in pieces (head, body): none waits for the last one's ACK.
      int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      accepted.fd = client;
      taken.push_back(accepted);
      continue;
    }
    // Another user's process (or one that left already): closed unread.
    ::close(client);
    note_foreign();
  }
  if (!taken.empty()) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      // Connections still waiting: the UI thread was woken for them already, and takes
      // these with them.
      wake = passed_.empty();
      passed_.insert(passed_.end(), taken.begin(), taken.end());
    }
    if (wake) eventfd_write(passed_signal_, 1);
  }
  if (paused) pause_accepting(*paused);
  return !paused;
}

gboolean Listener::on_passed(gint, GIOCondition, gpointer self) {
  at_edge(log::target::http_host, "accepting connections", [self] { static_cast<Listener*>(self)->hand_over(); });
  return G_SOURCE_CONTINUE;
}

void Listener::hand_over() {
  eventfd_t ignored = 0;
  eventfd_read(passed_signal_, &ignored);
  std::vector<Passed> passed;
  bool accept_waits = false;
  {
    std::lock_guard lock(mutex_);
    passed.swap(passed_);
    accept_waits = accept_waits_;
  }
  if (accept_waits) handed_over_.notify_all();
  for (std::size_t i = 0; i < passed.size(); ++i) {
    GObjectPtr<GSocket> client(g_socket_new_from_fd(passed[i].fd, nullptr));
    if (!client) {
      log::debug(log::target::http_host, "closed a connection that could not be wrapped");
      ::close(passed[i].fd);
      continue;
    }
    GObjectPtr<GSocketAddress> remote(g_socket_address_new_from_native(&passed[i].peer, sizeof passed[i].peer));
    if (!remote) {
      log::debug(log::target::http_host, "closed a connection whose addresses cannot be read");
      continue;  // closed with its socket
    }
    try {
      accepted_(client.get(), bound_.get(), remote.get());
    } catch (...) {
      // The rest are not lost: they wait for the next turn.
      std::lock_guard lock(mutex_);
      passed_.insert(passed_.begin(), passed.begin() + static_cast<std::ptrdiff_t>(i) + 1, passed.end());
      eventfd_write(passed_signal_, 1);
      throw;
    }
  }
}

void Listener::note_foreign() {
  ++foreign_since_log_;
  auto now = std::chrono::steady_clock::now();
  if (now - last_foreign_log_ < kRefusalLogInterval) return;
  log::warn(log::target::http_host, "closed {} connection(s) not of the user's own processes since the last report",
            foreign_since_log_);
  last_foreign_log_ = now;
  foreign_since_log_ = 0;
}

void Listener::pause_accepting(const std::string& why) {
  ++refused_since_log_;
  auto now = std::chrono::steady_clock::now();
  if (now - last_log_ < kRefusalLogInterval) return;
  log::warn(log::target::http_host, "cannot accept connections ({}); {} pause(s) since the last report", why,
            refused_since_log_);
  last_log_ = now;
  refused_since_log_ = 0;
}

long descriptor_reserve(long limit) {
  return std::clamp(limit / 8, kMinDescriptorReserve, kMaxDescriptorReserve);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  auto wanted = limit;
  wanted.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0)
    log::warn(log::target::http_host, "cannot raise the descriptor limit: {}", std::strerror(errno));
}

}  // namespace orvex::framework::http
