#include "framework/http/listener.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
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
constexpr const char* kReserved = "the descriptors left are kept for the program's own files";

// The reserve's lowest descriptor number under the soft limit of open files; -1 when the
// limit cannot be told. The limit is read once, at listen: the program raises it before
// (raise_descriptor_limit) and changes it nowhere else.
long reserve_start() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const long max = static_cast<long>(limit.rlim_cur);
  return max - descriptor_reserve(max);
}

// The number the next new descriptor gets (the lowest free), taken and given back; -1
// when the process has none left.
int lowest_free_descriptor(int any_open) {
  const int probe = ::fcntl(any_open, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) ::close(probe);
  return probe;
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
  own_ = geteuid();
  reserve_from_ = reserve_start();
  watch_listening();
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound_.get()));
}

Listener::~Listener() = default;

void Listener::watch_listening() {
  source_.reset(g_unix_fd_source_new(g_socket_get_fd(socket_.get()), G_IO_IN));
  g_source_set_callback(source_.get(), G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(source_.get(), g_main_context_get_thread_default());
}

gboolean Listener::on_readable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<Listener*>(data);
  bool go_on = false;
  if (at_edge(log::target::http_host, "accepting connections", [&] { go_on = self->accept_batch(); }))
    self->pause_accepting("accepting failed");
  // Paused, the source was replaced by the timer: this one ends either way.
  return go_on ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean Listener::on_retry(gpointer data) {
  auto* self = static_cast<Listener*>(data);
  // While the next number is still the reserve's, the connections go on waiting in the
  // listen queue (rather than be accepted and closed one by one).
  if (!self->outside_reserve(lowest_free_descriptor(g_socket_get_fd(self->socket_.get())))) {
    self->pause_accepting(kReserved);
    return G_SOURCE_REMOVE;
  }
  self->watch_listening();
  return G_SOURCE_REMOVE;
}

bool Listener::accept_batch() {
  const int listening = g_socket_get_fd(socket_.get());
  for (int tried = 0; tried < kAcceptBatch; ++tried) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int client =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // Would block: every waiting connection is taken. Anything else (out of
      // descriptors, mostly) pauses accepting for a moment.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      pause_accepting(std::strerror(errno));
      return false;
    }
    if (!outside_reserve(client)) {
      // Every lower number is taken: this one is the program's.
      ::close(client);
      pause_accepting(kReserved);
      return false;
    }
    if (const auto owner = owners_.of(address_, peer); owner.uid != own_) {
      // Another user's process, or a client that left already: closed unread.
      ::close(client);
      note_closed(owner.gone);
      continue;
    }
    // Answers are written in pieces (head, body): none waits for the last one's ACK.
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    hand_over(client, peer);
  }
  // More may wait: the next turn of the loop takes them, after whatever else is due.
  return true;
}

void Listener::hand_over(int fd, const sockaddr_storage& peer) {
  GObjectPtr<GSocket> client(g_socket_new_from_fd(fd, nullptr));
  if (!client) {
    log::debug(log::target::http_host, "closed a connection that could not be wrapped");
    ::close(fd);
    return;
  }
  GObjectPtr<GSocketAddress> remote(g_socket_address_new_from_native(const_cast<sockaddr_storage*>(&peer), sizeof peer));
  if (!remote) {
    log::debug(log::target::http_host, "closed a connection whose addresses cannot be read");
    return;  // closed with its socket
  }
  accepted_(client.get(), bound_.get(), remote.get());
}

void Listener::note_closed(bool gone) {
  auto& tally = gone ? gone_ : foreign_;
  ++tally.since_log;
  auto now = std::chrono::steady_clock::now();
  if (now - tally.last_log < kRefusalLogInterval) return;
  if (gone)
    log::info(log::target::http_host,
              "closed {} connection(s) no process held the client's end of: its client had already gone (since the "
              "last report)",
              tally.since_log);
  else
    log::warn(log::target::http_host, "closed {} connection(s) not of the user's own processes since the last report",
              tally.since_log);
  tally.last_log = now;
  tally.since_log = 0;
}

void Listener::pause_accepting(const std::string& why) {
  source_ = timeout_source(kAcceptRetry, on_retry, this);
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
