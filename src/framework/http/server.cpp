#include "framework/http/server.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/http/auth.hpp"

namespace orvex::framework::http {

namespace {

Server& of(gpointer data) { return *static_cast<Server*>(data); }

void on_early(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  admit(msg, of(data).token, of(data).port);
}

// Plain requests close their connection after the answer: libsoup 3.2 never closes
// its side of a kept-alive connection that the client closes while idle, so each
// one would hold a descriptor for the rest of the run. On loopback a new connection
// per request costs nothing worth keeping them for.
void on_early_plain(SoupServer* soup, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  on_early(soup, msg, path, query, data);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  handle_request(of(data), msg);
}

void on_socket_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  check_socket_request(of(data), msg);
}

void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* connection,
               gpointer data) {
  accept_socket(of(data), msg, connection);
}

std::uint16_t bound_port(SoupServer* soup) {
  GSList* uris = soup_server_get_uris(soup);
  std::uint16_t port = uris ? static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

}  // namespace

Server::~Server() {
  release_paused(*this);
  release_sockets(*this);
  if (soup) {
    soup_server_disconnect(soup);
    g_object_unref(soup);
  }
}

std::expected<void, std::string> Server::listen(std::uint16_t wanted_port) {
  // Raw paths: /asset/ names are percent-encoded and must be decoded once, by us.
  soup = soup_server_new("raw-paths", TRUE, "server-header", "orvex", nullptr);
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", wanted_port);
  GError* error = nullptr;
  bool listening = soup_server_listen(soup, address, SoupServerListenOptions{}, &error);
  g_object_unref(address);
  if (!listening) {
    std::string text = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  port = bound_port(soup);
  // Every request is admitted (Host, Origin, token) before its body is even read.
  soup_server_add_early_handler(soup, nullptr, on_early_plain, this, nullptr);
  soup_server_add_early_handler(soup, "/ws", on_early, this, nullptr);
  soup_server_add_handler(soup, nullptr, on_request, this, nullptr);
  soup_server_add_handler(soup, "/ws", on_socket_request, this, nullptr);
  soup_server_add_websocket_handler(soup, "/ws", nullptr, nullptr, on_socket, this, nullptr);
  return {};
}

std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port); }

Reply::Sink post_answer(Server& server, Deliver deliver) {
  UiLoop* loop = &server.app.loop();
  std::weak_ptr<Server> weak = server.weak_from_this();
  return [loop, weak, deliver = std::move(deliver)](Answer answer) mutable {
    loop->post([weak, deliver = std::move(deliver), answer = std::move(answer)]() mutable {
      if (auto alive = weak.lock()) deliver(*alive, std::move(answer));
    });
  };
}

std::string page_url(std::uint16_t port, std::string_view token, std::string_view label) {
  std::string raw(label);
  char* escaped = g_uri_escape_string(raw.c_str(), nullptr, FALSE);
  auto url = fmt::format("http://127.0.0.1:{}/w/{}/?token={}", port, escaped, token);
  g_free(escaped);
  return url;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvex::framework::http
