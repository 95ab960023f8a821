#include "framework/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/callback_edge.hpp"
#include "framework/http/gate.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/message.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// The connection's socket rides on its remote address, which libsoup hands every request of it.
constexpr const char* kConnectionSocketKey = "orvex-connection-socket";

GSocket* connection_socket(SoupServerMessage* msg) {
  auto* remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<GSocket*>(g_object_get_data(G_OBJECT(remote), kConnectionSocketKey)) : nullptr;
}

// The cork comes off once the answer is written (or the message ends another way).
void on_answer_written(SoupServerMessage* msg, gpointer) {
  auto* socket = connection_socket(msg);
  g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(on_answer_written), nullptr);
  if (!socket || g_socket_is_closed(socket)) return;
  int off = 0;
  setsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// The head of every request, before its body is read. A connection is kept for the
// client's next request where the client asks for it (HTTP/1.1 unless it says
// "Connection: close"); between two requests it is watched (kept_connections.hpp) until
// the next head arrives here, and that head is timed like the first. No answer lets a page
// tell another site our name.
void on_early(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  std::optional<Refusal> refused;
  auto failed = at_edge(log::target::http_host, "a request head", [&] {
    if (auto* socket = connection_socket(msg)) of(data).kept.next_request(socket);
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
    refused = screen(of(data), msg);
    if (refused) return;
    if (auto* socket = connection_socket(msg)) watch_request_body(msg, socket);
    if (request_path(msg).starts_with("/invoke/")) take_invoke_body(msg);
  });
  // A head that could not be screened is refused: nothing goes on unchecked.
  if (failed)
    refused = Refusal{SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", "the request failed", {}};
  if (refused && at_edge(log::target::http_host, "a refusal", [&] { refuse_and_close(msg, *refused); }))
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto failed = at_edge(log::target::http_host, "a request", [&] { handle_request(of(data), msg); });
  if (failed && soup_server_message_get_status(msg) == SOUP_STATUS_NONE)
    respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the request failed");
}

void on_socket_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  if (at_edge(log::target::http_host, "a WebSocket request", [&] { check_socket_request(of(data), msg); }))
    respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the request failed");
}

void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* connection, gpointer data) {
  at_edge(log::target::http_host, "a new WebSocket", [&] { accept_socket(of(data), msg, connection); });
}

// Each request of a connection, the first or a later one: its head must come in time.
void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  at_edge(log::target::http_host, "a new request", [&] {
    if (auto* socket = connection_socket(msg)) watch_request_head(msg, socket);
  });
}

// An answered request (sent whole, or cut short): a connection libsoup keeps is watched
// until its next request.
void on_request_done(SoupServer*, SoupServerMessage* msg, gpointer data) {
  at_edge(log::target::http_host, "an answered request", [&] {
    if (auto* socket = connection_socket(msg)) of(data).kept.answered(msg, socket);
  });
}

}  // namespace

Server::~Server() {
  listener.reset();
  kept.clear();
  release_paused(*this);
  release_sockets(*this);
  if (soup) {
    soup_server_disconnect(soup);
    g_object_unref(soup);
  }
}

std::expected<void, std::string> Server::listen(std::uint16_t wanted_port, std::chrono::milliseconds busy_wait) {
  // Raw paths: /asset/ names are percent-encoded and must be decoded once, by us.
  soup = soup_server_new("raw-paths", TRUE, "server-header", "orvex", nullptr);
  if (auto enabled = KeptConnections::enable(soup); !enabled) return std::unexpected(enabled.error());
  listener = std::make_unique<Listener>(
      [this](GSocket* client, GSocketAddress* local, GSocketAddress* remote) { take_connection(client, local, remote); });
  auto bound = listener->listen(wanted_port, busy_wait);
  if (!bound) return std::unexpected(bound.error());
  port = *bound;
  g_signal_connect(soup, "request-started", G_CALLBACK(on_request_started), this);
  g_signal_connect(soup, "request-finished", G_CALLBACK(on_request_done), this);
  g_signal_connect(soup, "request-aborted", G_CALLBACK(on_request_done), this);
  // Every request is screened (Host, Origin, token, route, size) before its body is read.
  // (A path with handlers of its own needs its own early handler too.)
  soup_server_add_early_handler(soup, nullptr, on_early, this, nullptr);
  soup_server_add_early_handler(soup, "/ws", on_early, this, nullptr);
  soup_server_add_handler(soup, nullptr, on_request, this, nullptr);
  soup_server_add_handler(soup, "/ws", on_socket_request, this, nullptr);
  soup_server_add_websocket_handler(soup, "/ws", nullptr, nullptr, on_socket, this, nullptr);
  // No per-message compression: the sockets never leave this machine, and deflating a
  // raw answer (a clip's bytes, tens of MB) on the loop thread, then inflating it in the
  // page, costs seconds and gains nothing.
  soup_server_remove_websocket_extension(soup, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  return {};
}

void send_whole(SoupServerMessage* msg) {
  auto* socket = connection_socket(msg);
  if (!socket) return;
  int on = 1;
  if (setsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return;
  for (const char* end : {"wrote-body", "finished", "disconnected"})
    g_signal_connect(msg, end, G_CALLBACK(on_answer_written), nullptr);
}

void Server::take_connection(GSocket* client, GSocketAddress* local, GSocketAddress* remote) {
  GObjectPtr<GSocketConnection> connection(g_socket_connection_factory_create_connection(client));
  // Listed before it is handed over: the server may read and screen its first request
  // head within the call, which takes it off the list again.
  std::erase_if(unscreened, [](const auto& socket) { return g_socket_is_closed(socket.get()); });
  unscreened.emplace_back(G_SOCKET(g_object_ref(client)));
  g_object_set_data_full(G_OBJECT(remote), kConnectionSocketKey, g_object_ref(client), g_object_unref);
  GError* error = nullptr;
  bool taken = soup_server_accept_iostream(soup, G_IO_STREAM(connection.get()), local, remote, &error);
  if (!taken) {
    log::debug(log::target::http_host, "a connection was not taken: {}", error ? error->message : "");
    g_clear_error(&error);
    return screened(client);
  }
  while (unscreened.size() > kMaxUnscreenedConnections) {
    // The server sees the end and lets the connection go, as with a late head. Only
    // connections whose first head has not passed the screen are listed: never a page's
    // socket nor a request being answered.
    g_socket_shutdown(unscreened.front().get(), TRUE, TRUE, nullptr);
    unscreened.pop_front();
    log::debug(log::target::http_host, "closed the oldest connection with no request");
  }
}

void Server::screened(GSocket* client) {
  std::erase_if(unscreened, [client](const auto& socket) { return socket.get() == client; });
}

std::string Server::origin() const { return fmt::format("http://{}:{}", name, port); }

Reply::Sink post_answer(Server& server, Deliver deliver) {
  UiLoop* loop = &server.app.loop();
  std::weak_ptr<Server> weak = server.weak_from_this();
  return [loop, weak, deliver = std::move(deliver)](Answer answer) mutable {
    loop->run_or_post([weak, deliver = std::move(deliver), answer = std::move(answer)]() mutable {
      if (auto alive = weak.lock()) deliver(*alive, std::move(answer));
    });
  };
}

namespace {

// The arguments as the log keeps them: a byte argument as its length. Kept whole, a
// rendered edit's bytes would be copied into the log and listed one number per byte.
nlohmann::json logged_arguments(const nlohmann::json& args) {
  if (!args.is_object()) return args;
  auto kept = nlohmann::json::object();
  for (const auto& [key, value] : args.items())
    kept[key] = value.is_binary() ? nlohmann::json(value.get_binary().size()) : value;
  return kept;
}

// Wraps `deliver` so the answer is noted in the invocation log entry `index` first.
Deliver logged(Server& server, std::string name, const nlohmann::json& args, const std::string& window,
               Deliver deliver) {
  const auto index = server.invocations.size();
  server.invocations.push_back({{"command", std::move(name)},
                                {"window", window},
                                {"args", logged_arguments(args)},
                                {"called", ++server.invocation_step},
                                {"outcome", "pending"}});
  return [index, deliver = std::move(deliver)](Server& s, Answer answer) mutable {
    auto& entry = s.invocations.at(index);
    entry["answered"] = ++s.invocation_step;
    if (const auto* error = std::get_if<ErrorAnswer>(&answer)) {
      entry["outcome"] = "error";
      entry["error"] = error->text;
    } else {
      entry["outcome"] = "ok";
      if (auto text = json_text(answer)) entry["answer"] = nlohmann::json::parse(*text, nullptr, false);
    }
    deliver(s, std::move(answer));
  };
}

}  // namespace

void call_command(Server& server, std::string name, nlohmann::json args, std::string window, Deliver deliver) {
  if (server.log_invocations) deliver = logged(server, name, args, window, std::move(deliver));
  // App::invoke answers a throwing command with an error itself; the reply reaches the
  // caller through the UI loop, exactly once.
  server.app.invoke(Invoke{std::move(name), std::move(args), std::move(window), Reply(post_answer(server, std::move(deliver)))});
}

std::string page_address(const Server& server, std::string_view label) {
  std::string raw(label);
  char* escaped = g_uri_escape_string(raw.c_str(), nullptr, FALSE);
  auto url = fmt::format("{}/w/{}/", server.origin(), escaped);
  g_free(escaped);
  return url;
}

std::string page_url(const Server& server, std::string_view label) {
  return fmt::format("{}?token={}", page_address(server, label), server.token);
}

}  // namespace orvex::framework::http
