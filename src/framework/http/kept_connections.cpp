#include "framework/http/kept_connections.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/callback_edge.hpp"
#include "framework/http/limits.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// Above libsoup's own watch on the socket (G_PRIORITY_DEFAULT): when the client's end
// arrives, the watch here sees it first, before libsoup reads anything.
constexpr int kWatchPriority = G_PRIORITY_DEFAULT - 1;

// The client ended its side (or the connection failed). Not readable bytes: the next
// request is libsoup's to read at once, with no turn of the loop spent here; its head's
// arrival ends the watch (KeptConnections::next_request).
const auto kClientEnded = static_cast<GIOCondition>(POLLRDHUP | G_IO_HUP | G_IO_ERR);

// Whether libsoup keeps the connection of this answered request for the next one: HTTP/1.1
// unless either side said "close", HTTP/1.0 where the answer said "Keep-Alive", never
// after an answer that ends with the connection.
bool kept_by_libsoup(SoupServerMessage* msg) {
  auto* request = soup_server_message_get_request_headers(msg);
  auto* response = soup_server_message_get_response_headers(msg);
  if (soup_message_headers_get_encoding(response) == SOUP_ENCODING_EOF) return false;
  if (soup_server_message_get_http_version(msg) == SOUP_HTTP_1_0)
    return soup_message_headers_header_contains(response, "Connection", "Keep-Alive");
  return !soup_message_headers_header_contains(request, "Connection", "close") &&
         !soup_message_headers_header_contains(response, "Connection", "close");
}

}  // namespace

std::expected<void, std::string> KeptConnections::enable(SoupServer* soup) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(std::string("cannot make a socket pair: ") + std::strerror(errno));
  GObjectPtr<GSocket> listened(g_socket_new_from_fd(ends[0], nullptr)), kept(g_socket_new_from_fd(ends[1], nullptr));
  if (!listened || !kept) {
    if (!listened) ::close(ends[0]);
    if (!kept) ::close(ends[1]);
    return std::unexpected(std::string("cannot wrap a socket pair"));
  }
  GError* error = nullptr;
  if (!soup_server_listen_socket(soup, listened.get(), static_cast<SoupServerListenOptions>(0), &error)) {
    std::string text = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Closed, the other end would turn the listened one readable and be accepted from.
  g_object_set_data_full(G_OBJECT(soup), "orvex-kept-end", kept.release(), g_object_unref);
  return {};
}

KeptConnections::~KeptConnections() { clear(); }

void KeptConnections::clear() {
  while (!idle_.empty()) release(idle_.begin()->first);
}

void KeptConnections::answered(SoupServerMessage* answered, GSocket* socket) {
  if (!kept_by_libsoup(answered) || g_socket_is_closed(socket)) return;
  release(socket);
  auto idle = std::make_unique<Idle>();
  idle->owner = this;
  idle->socket.reset(G_SOCKET(g_object_ref(socket)));
  idle->answered.reset(SOUP_SERVER_MESSAGE(g_object_ref(answered)));
  // libsoup let the connection go itself (the answer was cut short, or it ends with it).
  idle->disconnected = g_signal_connect(answered, "disconnected", G_CALLBACK(on_disconnected), idle.get());
  idle->readable.reset(g_socket_create_source(socket, kClientEnded, nullptr));
  g_source_set_priority(idle->readable.get(), kWatchPriority);
  g_source_set_callback(idle->readable.get(), G_SOURCE_FUNC(on_readable), idle.get(), nullptr);
  g_source_attach(idle->readable.get(), g_main_context_get_thread_default());
  idle->late = timeout_source(kRequestHeadTimeout, on_late, idle.get());
  idle_.emplace(socket, std::move(idle));
}

gboolean KeptConnections::on_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* self = static_cast<Idle*>(data)->owner;
  at_edge(log::target::http_host, "a kept connection", [&] {
    char byte;
    const auto peeked = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // It sent its next request before it ended its side: libsoup reads it, and times its head.
    if (peeked > 0) return self->release(socket);
    self->close(socket);  // the client closed it (or it failed)
  });
  return G_SOURCE_CONTINUE;  // a removed watch is destroyed with its entry
}

gboolean KeptConnections::on_late(gpointer data) {
  auto* idle = static_cast<Idle*>(data);
  at_edge(log::target::http_host, "an idle kept connection", [&] {
    log::debug(log::target::http_host, "closed a kept connection with no next request");
    idle->owner->close(idle->socket.get());
  });
  return G_SOURCE_CONTINUE;
}

void KeptConnections::on_disconnected(SoupServerMessage*, gpointer data) {
  auto* idle = static_cast<Idle*>(data);
  idle->owner->release(idle->socket.get());
}

void KeptConnections::release(GSocket* socket) {
  auto found = idle_.find(socket);
  if (found == idle_.end()) return;
  // Taken out first: what follows may run this again (the message's signal).
  auto idle = std::move(found->second);
  idle_.erase(found);
  g_signal_handler_disconnect(idle->answered.get(), idle->disconnected);
}

void KeptConnections::close(GSocket* socket) {
  auto found = idle_.find(socket);
  if (found == idle_.end()) return;
  GObjectPtr<SoupServerMessage> answered(SOUP_SERVER_MESSAGE(g_object_ref(found->second->answered.get())));
  release(socket);
  // libsoup lets go of the connection (and drops the request it waits with); closing the
  // stream closes the socket.
  GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(answered.get()));
  if (stream) g_io_stream_close(stream.get(), nullptr, nullptr);
}

}  // namespace orvex::framework::http
