#include "framework/http/kept_connections.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/callback_edge.hpp"
#include "framework/http/limits.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// libsoup's own priority for its watch on the socket. Both wake in the turn in which the
// socket turns readable, and GLib runs sources of one priority in the order they were
// made: this watch is made before libsoup's watch for the next request (libsoup makes one
// for each), so it looks first, before libsoup reads anything, and libsoup still reads in
// that turn (a higher priority would take the turn alone).
constexpr int kWatchPriority = G_PRIORITY_DEFAULT;

// Readable (the next request's bytes, or the client's end: the kernel may report an end as
// readable a poll before it reports the hang-up), the hang-up, or a failure.
const auto kWatched = static_cast<GIOCondition>(G_IO_IN | POLLRDHUP | G_IO_HUP | G_IO_ERR);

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

std::size_t KeptConnections::idle() const {
  return static_cast<std::size_t>(std::ranges::count_if(kept_, [](const auto& kept) { return kept.second->answered != nullptr; }));
}

void KeptConnections::Kept::wait_no_more() {
  if (answered && disconnected) g_signal_handler_disconnect(answered.get(), disconnected);
  disconnected = 0;
  answered.reset();
  late.reset();
}

void KeptConnections::answered(SoupServerMessage* answered, GSocket* socket) {
  if (!kept_by_libsoup(answered) || g_socket_is_closed(socket)) return forget(socket);
  auto& kept = kept_[socket];
  if (!kept) {
    kept = std::make_unique<Kept>();
    kept->owner = this;
    kept->socket.reset(G_SOCKET(g_object_ref(socket)));
  }
  kept->wait_no_more();
  kept->answered.reset(SOUP_SERVER_MESSAGE(g_object_ref(answered)));
  // libsoup let the connection go itself (the answer was cut short, or it ends with it).
  kept->disconnected = g_signal_connect(answered, "disconnected", G_CALLBACK(on_disconnected), kept.get());
  if (!kept->watch) {
    kept->watch.reset(g_socket_create_source(socket, kWatched, nullptr));
    g_source_set_priority(kept->watch.get(), kWatchPriority);
    // Not blocked while it runs: GLib would take its descriptor off the poll and put it
    // back, each a wake-up of the loop, at every look (it runs no loop of its own).
    g_source_set_can_recurse(kept->watch.get(), TRUE);
    g_source_set_callback(kept->watch.get(), G_SOURCE_FUNC(on_readable), kept.get(), nullptr);
    g_source_attach(kept->watch.get(), g_main_context_get_thread_default());
  }
  kept->late = timeout_source(kRequestHeadTimeout, on_late, kept.get());
}

void KeptConnections::next_request(GSocket* socket) {
  if (auto found = kept_.find(socket); found != kept_.end()) found->second->wait_no_more();
}

gboolean KeptConnections::on_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* kept = static_cast<Kept*>(data);
  at_edge(log::target::http_host, "a kept connection", [&] {
    if (!kept->answered) {
      // A request is being answered and its socket is readable (more of its body, or its
      // client's end, while libsoup waits for the answer): libsoup's to read, and the watch
      // would wake at every turn until then. It comes back with the answer.
      kept->watch.reset();
      return;
    }
    char byte;
    ssize_t peeked;
    do {
      peeked = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The next request (even one its client ended its side after): libsoup reads it in this
    // turn, and times its head.
    if (peeked > 0) return kept->wait_no_more();
    kept->owner->close(socket);  // the client closed it (or it failed)
  });
  return G_SOURCE_CONTINUE;  // a stopped watch, or one whose entry went, was destroyed there
}

gboolean KeptConnections::on_late(gpointer data) {
  auto* kept = static_cast<Kept*>(data);
  at_edge(log::target::http_host, "an idle kept connection", [&] {
    // Bytes not read yet: the client sent its next request in time and this loop runs late
    // (a busy machine, a long command); libsoup reads it now, and times its head.
    if (g_socket_get_available_bytes(kept->socket.get()) > 0) return kept->wait_no_more();
    log::debug(log::target::http_host, "closed a kept connection with no next request");
    kept->owner->close(kept->socket.get());
  });
  return G_SOURCE_CONTINUE;  // a removed time-out is destroyed with its entry's idle state
}

void KeptConnections::on_disconnected(SoupServerMessage*, gpointer data) {
  auto* kept = static_cast<Kept*>(data);
  kept->owner->forget(kept->socket.get());
}

void KeptConnections::forget(GSocket* socket) {
  auto found = kept_.find(socket);
  if (found == kept_.end()) return;
  // Taken out first: what follows may run this again (the message's signal).
  auto kept = std::move(found->second);
  kept_.erase(found);
}

void KeptConnections::close(GSocket* socket) {
  auto found = kept_.find(socket);
  if (found == kept_.end() || !found->second->answered) return;
  GObjectPtr<SoupServerMessage> answered(SOUP_SERVER_MESSAGE(g_object_ref(found->second->answered.get())));
  forget(socket);
  // libsoup lets go of the connection (and drops the request it waits with); closing the
  // stream closes the socket.
  GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(answered.get()));
  if (stream) g_io_stream_close(stream.get(), nullptr, nullptr);
}

}  // namespace orvex::framework::http
