/*
 * Drives a libsoup WebSocket through blocking calls. connect, next and wait_closed turn a private
 * main context on the calling thread until a flag or queue changes or time runs out. The signal
 * handlers run in those turns and fill the frame queue and the closed flag that the waits look at.
 * A successful connect must come before send, which uses the connection it stores.
 */
#include "framework/http/socket_client.hpp"

#include <thread>

namespace orvex::test {

namespace {

struct Connecting {
  bool done = false;
  SoupWebsocketConnection* connection = nullptr;
  std::string error;
};

// Finishing yields either a connection or an error. done is set in both cases, so a refused
// handshake ends the wait at once instead of using up the timeout.
void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  auto& state = *static_cast<Connecting*>(data);
  GError* error = nullptr;
  state.connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  if (error) state.error = error->message;
  g_clear_error(&error);
  state.done = true;
}

// Each client's sources go to its own context, pushed only while the client works.
struct Pushed {
  // Pushes nest, as when connect holds one and iterate_until adds another; scope exit pops them in
  // the reverse order GLib requires.
  explicit Pushed(GMainContext* context) : context(context) { g_main_context_push_thread_default(context); }
  ~Pushed() { g_main_context_pop_thread_default(context); }
  GMainContext* context;
};

}  // namespace

SocketClient::SocketClient() : context_(g_main_context_new()) {
  Pushed pushed(context_);
  session_ = soup_session_new();
  soup_session_set_proxy_resolver(session_, nullptr);  // straight to 127.0.0.1
}

SocketClient::~SocketClient() {
  {
    Pushed pushed(context_);
    if (connection_) {
      // Handlers go before the drain below, so a late message or close cannot call into a
      // half-destroyed client.
      g_signal_handlers_disconnect_by_data(connection_, this);
      g_object_unref(connection_);
    }
    g_object_unref(session_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  g_main_context_unref(context_);
}

template <class F>
void SocketClient::iterate_until(F done, std::chrono::milliseconds timeout) {
  // The condition is tested before the clock, so a frame already queued is returned even with a
  // zero timeout. Iteration never blocks, since a quiet context would otherwise hold the thread
  // past the deadline.
  Pushed pushed(context_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<std::string> SocketClient::connect(const std::string& url, const std::string& origin,
                                                 const std::string& cookie) {
  Pushed pushed(context_);
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  soup_message_headers_append(soup_message_get_request_headers(msg), "Cookie", cookie.c_str());
  Connecting state;
  soup_session_websocket_connect_async(session_, msg, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
                                       on_connected, &state);
  iterate_until([&] { return state.done; }, std::chrono::seconds(5));
  g_object_unref(msg);
  if (!state.done) return "no answer to the handshake";
  if (!state.connection) return state.error;
  // Keeps the reference the finish call returned; the destructor releases it.
  connection_ = state.connection;
  g_signal_connect(connection_, "message", G_CALLBACK(on_message), this);
  g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), this);
  return std::nullopt;
}

void SocketClient::send(const std::string& text) {
  Pushed pushed(context_);
  soup_websocket_connection_send_text(connection_, text.c_str());
}

std::optional<Frame> SocketClient::next(std::chrono::milliseconds timeout) {
  iterate_until([&] { return !frames_.empty(); }, timeout);
  if (frames_.empty()) return std::nullopt;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<int> SocketClient::wait_closed(std::chrono::milliseconds timeout) {
  // Messages that arrive during this wait stay queued for next.
  iterate_until([&] { return closed_; }, timeout);
  if (!closed_) return std::nullopt;
  return soup_websocket_connection_get_close_code(connection_);
}

void SocketClient::on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  // Empty GBytes may give a null pointer, which std::string must not receive. Passing the size
  // keeps zero bytes inside binary frames.
  static_cast<SocketClient*>(self)->frames_.push_back(
      Frame{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(data ? data : "", size)});
}

void SocketClient::on_closed(SoupWebsocketConnection*, gpointer self) { static_cast<SocketClient*>(self)->closed_ = true; }

}  // namespace orvex::test
