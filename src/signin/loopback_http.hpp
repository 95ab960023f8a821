#pragma once
// The small HTTP/1.1 side of the sign-in servers: a listener on 127.0.0.1, connections
// accepted until a deadline and read side by side, one request per connection read whole
// (head, then the declared body, 8 KiB in all) within a time-out, one answer sent whole,
// and the checks every request passes before it is looked at (our own Host, no foreign
// Origin).
//
// Threads: a server runs on one thread for one sign-in; nothing here is shared between
// threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace orvex::signin {

using SteadyTime = std::chrono::steady_clock::time_point;

using Socket = runtime::UniqueFd;

struct Listener {
  Socket socket;
  std::uint16_t port = 0;  // the bound port (the one asked for, or the system's pick for 0)
};

// Binds and listens on 127.0.0.1:port, non-blocking. The error is the system's text.
std::expected<Listener, std::string> bind_loopback(std::uint16_t port);

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;

  std::string header(const std::string& name) const;
};

inline constexpr std::size_t kMaxRequestBytes = 8 * 1024;

enum class RequestError {
  Closed,     // nothing arrived, or the peer left mid-request
  TimedOut,   // the request did not arrive whole in time
  Malformed,  // not a request line and headers we can read
  TooLarge,   // head and body over kMaxRequestBytes
};

// What the bytes received so far on a connection make: a whole request (the head up to
// the blank line, then Content-Length bytes of body), an error, or none yet (more needed).
// `closed`: nothing more will come.
std::optional<std::expected<HttpRequest, RequestError>> complete_request(std::string_view received, bool closed);

// Reads one request from one connection.
std::expected<HttpRequest, RequestError> read_http_request(const Socket& connection,
                                                           std::chrono::milliseconds timeout);

// Connections accepted and read side by side, each within its own time-out, so idle or
// slow ones delay no other. Above kMaxPendingConnections still being read, the oldest is
// closed. A connection that closes before sending a byte is dropped unanswered.
class RequestReader {
 public:
  static constexpr std::size_t kMaxPendingConnections = 64;

  RequestReader(const Listener& listener, std::chrono::milliseconds request_timeout)
      : listener_(listener), request_timeout_(request_timeout) {}

  struct Ready {
    Socket connection;
    std::expected<HttpRequest, RequestError> request;
  };
  // The next connection whose request is whole (or failed: too large, malformed, late),
  // waiting until the deadline; none at the deadline. The error is a lasting accept
  // failure. Transient ones (descriptors short for a moment) pause accepting briefly.
  std::expected<std::optional<Ready>, std::string> next(SteadyTime deadline);

 private:
  struct Pending {
    Socket connection;
    std::string received;
    SteadyTime deadline;
  };
  std::expected<void, std::string> accept_waiting();

  const Listener& listener_;
  std::chrono::milliseconds request_timeout_;
  std::vector<Pending> pending_;  // oldest first
  SteadyTime accept_paused_until_{};
};

// "HTTP/1.1 <status>" with the type, length and Connection: close, sent whole; errors ignored.
void write_http_response(const Socket& connection, std::string_view status, std::string_view content_type,
                         std::string_view body);

// The status to refuse a request with, or none: the Host must be 127.0.0.1:<port> and an
// Origin, when sent, http://127.0.0.1:<port>.
std::optional<std::string_view> foreign_request(const HttpRequest& request, std::uint16_t port);

// A fresh random value for the authorization address's `state`, and its comparison.
std::expected<std::string, std::string> new_state();
bool state_matches(std::string_view given, std::string_view expected);

}  // namespace orvex::signin
