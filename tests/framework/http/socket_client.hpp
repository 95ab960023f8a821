#pragma once
// A WebSocket peer for tests: libsoup's client on its own main context, iterated by
// the calling thread while it waits.
#include <libsoup/soup.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace orvex::test {

struct Frame {
  bool binary = false;
  std::string data;
};

class SocketClient {
 public:
  SocketClient();
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // The error text when the handshake fails.
  std::optional<std::string> connect(const std::string& url, const std::string& origin, const std::string& cookie);
  void send(const std::string& text);
  // The next message, or none after the timeout.
  std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The close code once the server closed the socket, or none after the timeout.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  template <class F>
  void iterate_until(F done, std::chrono::milliseconds timeout);
  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self);
  static void on_closed(SoupWebsocketConnection*, gpointer self);

  GMainContext* context_;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* connection_ = nullptr;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

}  // namespace orvex::test
