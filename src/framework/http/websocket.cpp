// The pages' WebSockets: GET /ws?window=<label>, one per page, several per window.
#include <string>

#include "framework/app.hpp"
#include "framework/callback_edge.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/message.hpp"
#include "framework/http/server.hpp"
#include "framework/socket_protocol.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

constexpr guint kKeepaliveSeconds = 30;

// Signals bring only the connection, so its id is found by walking the map; none once
// forget_socket has erased the entry.
std::optional<std::uint64_t> socket_id(Server& server, SoupWebsocketConnection* connection) {
  for (auto& [id, socket] : server.sockets)
    if (socket.connection == connection) return id;
  return std::nullopt;
}

bool is_open(SoupWebsocketConnection* connection) {
  return soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN;
}

void send_text(SoupWebsocketConnection* connection, const std::string& text) {
  // A closing or closed connection takes no more messages, so the text is dropped. It is passed as
  // a C string and would end at its first NUL.
  if (is_open(connection)) soup_websocket_connection_send_text(connection, text.c_str());
}

// The socket is named by its id, not its pointer: an answer may come long after the page has gone,
// and ids from next_id are not given out twice, while a freed connection's address can be.
void send_answer(Server& server, std::uint64_t socket, std::uint64_t call, Answer answer) {
  auto it = server.sockets.find(socket);
  if (it == server.sockets.end() || !is_open(it->second.connection)) return;  // the page went away
  auto frame = encode_answer(call, std::move(answer));
  if (auto* text = std::get_if<TextFrame>(&frame)) return send_text(it->second.connection, text->text);
  auto& bytes = std::get<BinaryFrame>(frame).bytes;
  soup_websocket_connection_send_binary(it->second.connection, bytes.data(), bytes.size());
}

void take_message(Server& server, SoupWebsocketConnection* connection, gint type, GBytes* message) {
  auto socket = socket_id(server, connection);
  if (!socket) return;
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    log::debug(log::target::http_host, "ignored a binary message from a page");
    return;
  }
  gsize size = 0;
  // GLib gives a null pointer for empty data; the view then gets an empty string, which the parser
  // can be handed.
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  auto call = parse_call_message(std::string_view(bytes ? bytes : "", size));
  if (!call) {
    log::debug(log::target::http_host, "bad call from a page: {}", call.error().text);
    // Without an id the page could not match the error to a call, so such a message is only
    // logged.
    if (call.error().id) send_text(connection, encode_error(*call.error().id, call.error().text));
    return;
  }
  auto id = call->id;
  // The lookup cannot fail, since socket_id has just found this entry. The callback keeps the two
  // ids alone, and send_answer looks the socket up again when the answer arrives.
  call_command(server, std::move(call->name), std::move(call->args), server.sockets.at(*socket).label,
               [socket = *socket, id](Server& s, Answer answer) { send_answer(s, socket, id, std::move(answer)); });
}

void on_message(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer data) {
  at_edge(log::target::http_host, "a page's message", [&] { take_message(of(data), connection, type, message); });
}

// Drops the map entry and the reference accept_socket took. The id is looked up first, so a
// connection no longer in the map is left alone and is not released twice.
void forget_socket(Server& server, SoupWebsocketConnection* connection) {
  auto socket = socket_id(server, connection);
  if (!socket) return;
  g_signal_handlers_disconnect_by_data(connection, &server);
  server.sockets.erase(*socket);
  g_object_unref(connection);
}

void on_closed(SoupWebsocketConnection* connection, gpointer data) {
  at_edge(log::target::http_host, "a closed page socket", [&] { forget_socket(of(data), connection); });
}

}  // namespace

void check_socket_request(Server& server, SoupServerMessage* msg) {
  // A browser always names the page's origin; screen() has already checked it is ours.
  auto label = query_value(request_query(msg), "window");
  if (!request_header(msg, "Origin")) {
    forbidden(msg);
  } else if (!label || !server.app.window_state(*label)) {
    not_found(msg);
  } else {
    return;  // No status: libsoup goes on with the handshake.
  }
  // Reached by the two refusals only; an accepted request has returned above with its headers
  // untouched.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

void accept_socket(Server& server, SoupServerMessage* msg, SoupWebsocketConnection* connection) {
  auto label = query_value(request_query(msg), "window").value_or("");
  // This reference belongs to the map entry; forget_socket or release_sockets gives it back.
  g_object_ref(connection);
  soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxCallJsonBytes);
  soup_websocket_connection_set_keepalive_interval(connection, kKeepaliveSeconds);
  // Both handlers hold the bare address of the server, so they must be disconnected before it is
  // destroyed; release_sockets does this for the sockets still in the map.
  g_signal_connect(connection, "message", G_CALLBACK(on_message), &server);
  g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &server);
  server.sockets.emplace(server.next_id++, Server::Socket{connection, label});
  log::debug(log::target::http_host, "page of window {} connected", label);
}

namespace {

// The window a page of a destroyed one goes to: "main" when shown, else another shown one.
std::optional<std::string> shown_window(const App& app) {
  std::optional<std::string> found;
  for (const auto& label : app.window_labels()) {
    auto state = app.window_state(label);
    if (!state || !state->visible) continue;
    if (label == "main") return label;
    // The first shown window is only a fallback, and the walk goes on in case "main" follows: with
    // "a" hidden, "b" and "main" shown, the result is "main"; without "main" it is "b".
    if (!found) found = label;
  }
  return found;
}

}  // namespace

void hand_over_sockets(Server& server, const std::string& label) {
  if (server.ending) return;  // end_sockets has closed them, saying so
  // Stays empty when no window is shown; the pages are then closed without being sent an address.
  std::string moved;
  if (auto next = shown_window(server.app)) moved = dump_json({{"goto", page_address(server, *next)}});
  for (auto& [id, socket] : server.sockets) {
    if (socket.label != label || !is_open(socket.connection)) continue;
    // The address must go before the close: once closing has begun the connection is not open, and
    // send_text would drop it. The entry is erased by forget_socket on the closed signal, not
    // here.
    if (!moved.empty()) send_text(socket.connection, moved);
    soup_websocket_connection_close(socket.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, "window closed");
  }
}

void end_sockets(Server& server) {
  for (auto& [id, socket] : server.sockets)
    if (is_open(socket.connection))
      soup_websocket_connection_close(socket.connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "application ended");
}

void send_event(Server& server, const EmittedEvent& event) {
  // Written once and sent to each matching socket. An event without a target goes to the pages of
  // all windows; one aimed at "main" goes to each page open on "main".
  auto text = event_message(event);
  for (auto& [id, socket] : server.sockets)
    if (!event.target || *event.target == socket.label) send_text(socket.connection, text);
}

void release_sockets(Server& server) {
  for (auto& [id, socket] : server.sockets) {
    // Disconnected before the close, so on_closed cannot run for it: forget_socket would erase
    // from the map being walked and release the reference a second time.
    g_signal_handlers_disconnect_by_data(socket.connection, &server);
    if (is_open(socket.connection))
      soup_websocket_connection_close(socket.connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "application closed");
    g_object_unref(socket.connection);
  }
  // The entries now point at connections that may be freed, so none may stay.
  server.sockets.clear();
}

}  // namespace orvex::framework::http
