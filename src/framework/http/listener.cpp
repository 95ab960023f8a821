#include "framework/http/listener.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket_.get(), &error));
  if (!bound) return std::unexpected(gerror_text(error, "cannot read the bound address"));
  watch();
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
}

void Listener::watch() {
  source_.reset(g_socket_create_source(socket_.get(), G_IO_IN, nullptr));
  g_source_set_callback(source_.get(), G_SOURCE_FUNC(on_ready), this, nullptr);
  g_source_attach(source_.get(), g_main_context_get_thread_default());
}

gboolean Listener::on_ready(GSocket*, GIOCondition, gpointer self) {
  at_edge(log::target::http_host, "accepting connections", [self] { static_cast<Listener*>(self)->accept_ready(); });
  return G_SOURCE_CONTINUE;
}

gboolean Listener::on_retry(gpointer self) {
  auto& listener = *static_cast<Listener*>(self);
  listener.watch();  // replaces (and so ends) this timer
  return G_SOURCE_REMOVE;
}

void Listener::accept_ready() {
  const long room = accept_room();
  if (room <= 0) return pause_accepting("the descriptors left are kept for the program's own files");
  std::vector<GObjectPtr<GSocket>> batch;
  std::optional<std::string> paused;
  while (static_cast<long>(batch.size()) < std::min<long>(kAcceptBatch, room)) {
    GError* error = nullptr;
    GObjectPtr<GSocket> client(g_socket_accept(socket_.get(), nullptr, &error));
    if (client) {
      batch.push_back(std::move(client));
      continue;
    }
    // Would block: every waiting connection is taken. Anything else (out of
    // descriptors, mostly) pauses accepting for a moment.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) paused = error ? error->message : "unknown error";
    g_clear_error(&error);
    break;
  }
  hand_over(batch);
  if (paused) pause_accepting(*paused);
}

void Listener::hand_over(std::vector<GObjectPtr<GSocket>>& batch) {
  if (batch.empty()) return;
  std::vector<int> descriptors;
  for (const auto& client : batch) descriptors.push_back(g_socket_get_fd(client.get()));
  const auto owners = peer_owners(descriptors);
  const uid_t own = geteuid();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (owners[i] == own) {
      accepted_(batch[i].get());
      continue;
    }
    // Another user's process (or one that left already): closed unread.
    g_socket_close(batch[i].get(), nullptr);
    ++foreign_since_log_;
  }
  auto now = std::chrono::steady_clock::now();
  if (foreign_since_log_ == 0 || now - last_foreign_log_ < kRefusalLogInterval) return;
  log::warn(log::target::http_host, "closed {} connection(s) not of the user's own processes since the last report",
            foreign_since_log_);
  last_foreign_log_ = now;
  foreign_since_log_ = 0;
}

void Listener::pause_accepting(const std::string& why) {
  // The listening socket stays readable while connections wait: watching it now would
  // spin. A timer replaces the watch and restores it.
  source_ = timeout_source(kAcceptRetry, &Listener::on_retry, this);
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
