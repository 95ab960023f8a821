#pragma once
// The server behind HttpHost: the SoupServer fed by our own listener, the token, the
// open WebSockets and the HTTP calls waiting for an answer. UI thread only; reply
// sinks reach it through a weak pointer posted to the UI loop. Nothing thrown by a
// handler crosses back into libsoup: each callback runs inside at_edge.
#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/call_message.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/host.hpp"
#include "framework/http/kept_connections.hpp"
#include "framework/http/listener.hpp"
#include "framework/invoke.hpp"

namespace orvex::framework {
class App;
}

namespace orvex::framework::http {

struct Server : std::enable_shared_from_this<Server> {
  Server(App& app, std::string token, std::string name) : app(app), token(std::move(token)), name(std::move(name)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port), waiting up to `busy_wait` for a port in
  // use, and installs the handlers.
  std::expected<void, std::string> listen(std::uint16_t wanted_port, std::chrono::milliseconds busy_wait);
  // "http://<name>:<port>"
  std::string origin() const;
  // Hands an accepted connection (and its own and its peer's addresses) to the
  // SoupServer; above kMaxUnscreenedConnections that have not passed the screen, the
  // oldest of those is closed.
  void take_connection(GSocket* client, GSocketAddress* local, GSocketAddress* remote);
  // The first request head of `client` arrived and was screened: it no longer counts.
  void screened(GSocket* client);

  struct Socket {
    SoupWebsocketConnection* connection = nullptr;  // owned
    std::string label;
  };

  App& app;
  const std::string token;
  const std::string name;  // our own host name, <label>.orvex.localhost
  std::uint16_t port = 0;
  SoupServer* soup = nullptr;
  std::unique_ptr<Listener> listener;
  KeptConnections kept;
  std::deque<GObjectPtr<GSocket>> unscreened;  // oldest first
  std::map<std::uint64_t, Socket> sockets;
  std::map<std::uint64_t, SoupServerMessage*> paused;  // POST /invoke waiting; owned
  std::set<SoupServerMessage*> writing;  // answered, still being sent; owned
  std::uint64_t next_id = 1;
  // The POST /invoke call whose command runs within its request's own handler: answered
  // there, it is sent when the handler returns (no pause, no extra loop turn). 0: none.
  std::uint64_t answering = 0;
  bool ending = false;  // the application is ending: pages are told so, none is handed over
  std::string run_file;  // named on the page a reload of an ended run's page gets

  // GET /test/windows, GET /test/events, POST /test/windows/<label>/close: tests only.
  bool test_endpoints = false;
  // Test-only record of every command call (ORVEX_INVOCATION_LOG=1): command, window,
  // arguments (a byte argument as its length) and outcome, each call and answer numbered from one counter so tests can
  // tell what was sent after which answer. Off by default: the status poll would grow it.
  bool log_invocations = false;
  nlohmann::json invocations = nlohmann::json::array();
  std::uint64_t invocation_step = 0;
};

// The server a libsoup signal handler was connected with.
inline Server& of(gpointer data) { return *static_cast<Server*>(data); }

// The answer of `msg` (head and body) goes out in as few packets as it fills, the last
// one once it is written whole: the client wakes once for a small answer, not for its head
// and then its body.
void send_whole(SoupServerMessage* msg);

// routes.cpp: everything but the WebSocket.
void handle_request(Server& server, SoupServerMessage* msg);

// invoke.cpp: POST /invoke/<name>; `name` still percent-encoded. take_invoke_body, on a
// screened head: the body is gathered into one buffer, not by libsoup.
void take_invoke_body(SoupServerMessage* msg);
void handle_invoke(Server& server, SoupServerMessage* msg, std::string_view name);
void release_paused(Server& server);
// Runs the loop (bounded) until it has nothing left to do, so answers posted in its
// last turn are given too, and every answer given has been sent.
void flush_answers(Server& server, std::chrono::milliseconds limit);

// websocket.cpp
void check_socket_request(Server& server, SoupServerMessage* msg);
void accept_socket(Server& server, SoupServerMessage* msg, SoupWebsocketConnection* connection);
// The pages of a destroyed window: each is sent the address of the window now shown
// ("main" first), when there is one, and its socket is closed. Run once the App has
// handled the destruction, so an application ending with it has said so first.
void hand_over_sockets(Server& server, const std::string& label);
// Every page learns the application is ending (their sockets close as going away).
void end_sockets(Server& server);
void send_event(Server& server, const EmittedEvent& event);
void release_sockets(Server& server);

// A reply sink that carries the answer to the UI thread, where `deliver` runs if the
// server still exists: at once for an answer made there with nothing posted before it,
// else in a later turn. Safe to call from any thread.
using Deliver = std::move_only_function<void(Server&, Answer)>;
Reply::Sink post_answer(Server& server, Deliver deliver);

// Calls a command for a page or a tool. `deliver` runs once, on the UI thread, with the
// command's answer (an error when the command throws).
void call_command(Server& server, std::string name, nlohmann::json args, std::string window, Deliver deliver);

// "http://<name>:<port>/w/<label>/?token=<token>"
std::string page_url(const Server& server, std::string_view label);
// The same without the token, for a browser that holds the token's cookie already.
std::string page_address(const Server& server, std::string_view label);

}  // namespace orvex::framework::http
