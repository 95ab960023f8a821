#include "framework/http/gate.hpp"

#include <fmt/format.h>

#include "framework/callback_edge.hpp"
#include "framework/http/auth.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/message.hpp"
#include "framework/http/restart_page.hpp"
#include "framework/http/server.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// On a request: its connection's socket, the timer that ends a late head, and the watch
// on its body's pace.
constexpr const char* kSocketKey = "orvex-socket";
constexpr const char* kHeadTimerKey = "orvex-head-timer";
constexpr const char* kBodyPaceKey = "orvex-body-pace";

BodyWatch* body_watch(SoupServerMessage* msg) {
  return static_cast<BodyWatch*>(g_object_get_data(G_OBJECT(msg), kBodyPaceKey));
}

void on_paced_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  if (auto* watch = body_watch(msg)) watch->arrived(g_bytes_get_size(chunk));
}

void on_paced_end(SoupServerMessage* msg, gpointer) {
  if (auto* watch = body_watch(msg)) watch->stop();
}

gboolean on_head_late(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  if (auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey))) {
    // Bytes the host has not read yet: the client sent them in time and this loop runs late
    // (a busy machine, a long command), so its head is read before the timer comes again.
    // A client that sends too little leaves nothing unread here: the host reads what comes.
    if (g_socket_get_available_bytes(socket) > 0) return G_SOURCE_CONTINUE;
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);  // the server sees the end and lets it go
    at_edge(log::target::http_host, "a late request head", [] { log::debug(log::target::http_host, "closed a connection with no request"); });
  }
  return G_SOURCE_REMOVE;
}

gboolean on_linger_over(gpointer data) {
  g_io_stream_close(static_cast<GIOStream*>(data), nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

Refusal text_refusal(guint status, std::string_view text) {
  return Refusal{status, "text/plain; charset=utf-8", std::string(text), {}};
}

// Exactly one Host header, and a request target (when absolute) naming it.
std::optional<std::string_view> malformed(SoupServerMessage* msg, std::string_view own, std::uint16_t port) {
  int hosts = 0;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char*, gpointer count) {
        if (g_ascii_strcasecmp(name, "Host") == 0) ++*static_cast<int*>(count);
      },
      &hosts);
  if (hosts != 1) return "a request names exactly one Host";
  GUri* uri = soup_server_message_get_uri(msg);
  const char* name = uri ? g_uri_get_host(uri) : nullptr;
  auto target = fmt::format("{}:{}", name ? name : "", uri && g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 80);
  if (host_allowed(*request_header(msg, "Host"), own, port) && !host_allowed(target, own, port))
    return "the request target names another host";
  return std::nullopt;
}

std::optional<Refusal> body_refusal(SoupServerMessage* msg) {
  auto* headers = soup_server_message_get_request_headers(msg);
  auto encoding = soup_message_headers_get_encoding(headers);
  if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_BYTERANGES)
    return text_refusal(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a request body must state its length (Content-Length)");
  if (encoding != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  if (is_form(msg)) {
    if (length <= kMaxFormBytes) return std::nullopt;
    return text_refusal(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                        fmt::format("a form may hold at most {} bytes", kMaxFormBytes));
  }
  if (length <= kMaxCallJsonBytes) return std::nullopt;
  return text_refusal(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                      fmt::format("a request body that is no form (a call's JSON arguments) may hold at most {} bytes",
                                  kMaxCallJsonBytes));
}

}  // namespace

void watch_request_head(SoupServerMessage* msg, GSocket* socket) {
  g_object_set_data_full(G_OBJECT(msg), kSocketKey, g_object_ref(socket), g_object_unref);
  auto timer = timeout_source(kRequestHeadTimeout, on_head_late, msg);
  g_object_set_data_full(G_OBJECT(msg), kHeadTimerKey, timer.release(),
                         [](gpointer source) { GSourceDestroy{}(static_cast<GSource*>(source)); });
}

void watch_request_body(SoupServerMessage* msg, GSocket* socket) {
  auto* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return;
  const auto declared = soup_message_headers_get_content_length(headers);
  if (declared <= 0) return;
  auto* watch = new BodyWatch(socket, static_cast<std::uint64_t>(declared), kBodyPace, log::target::http_host);
  g_object_set_data_full(G_OBJECT(msg), kBodyPaceKey, watch, [](gpointer data) { delete static_cast<BodyWatch*>(data); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_paced_chunk), nullptr);
  for (const char* end : {"got-body", "finished", "disconnected"})
    g_signal_connect(msg, end, G_CALLBACK(on_paced_end), nullptr);
}

std::optional<Refusal> screen(Server& server, SoupServerMessage* msg) {
  g_object_set_data(G_OBJECT(msg), kHeadTimerKey, nullptr);  // the head is in: its timer ends
  if (auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey))) server.screened(socket);
  if (auto why = malformed(msg, server.name, server.port)) return text_refusal(SOUP_STATUS_BAD_REQUEST, *why);
  if (auto why = refusal(msg, server.token, server.name, server.port)) {
    log::debug(log::target::http_host, "refused {} {}: {}", soup_server_message_get_method(msg), request_path(msg),
               *why);
    // A page of an ended run, reloaded: its token is gone; the page says where to go.
    if (*why == "no valid token" && is_read(msg) && request_path(msg).starts_with("/w/"))
      return Refusal{SOUP_STATUS_FORBIDDEN, "text/html; charset=utf-8",
                     restarted_page(request_path(msg), server.run_file), {}};
    return text_refusal(SOUP_STATUS_FORBIDDEN, "forbidden");
  }
  if (login(msg, server.token, server.name, server.port)) return std::nullopt;
  if (auto refused = route_refusal(server, msg)) return refused;
  return body_refusal(msg);
}

void refuse_and_close(SoupServerMessage* msg, const Refusal& refusal) {
  auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), kSocketKey));
  GObjectPtr<GIOStream> io(soup_server_message_steal_connection(msg));
  if (!io) return;
  auto allow = refusal.allow.empty() ? std::string() : fmt::format("Allow: {}\r\n", refusal.allow);
  auto answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}"
      "Connection: close\r\n\r\n{}",
      refusal.status, soup_status_get_phrase(refusal.status), refusal.mime, refusal.body.size(), allow, refusal.body);
  // The answer fits the empty send buffer of a new connection: it is written at once.
  g_output_stream_write_all(g_io_stream_get_output_stream(io.get()), answer.data(), answer.size(), nullptr, nullptr,
                            nullptr);
  if (socket) g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  // Closing with the body unread resets the connection, which can discard the answer
  // before the client reads it: the connection is closed a moment later.
  // The context keeps the source, and the source the stream, until it has run.
  g_source_unref(timeout_source(kRefusalLinger, on_linger_over, io.release(), g_object_unref).release());
}

}  // namespace orvex::framework::http
