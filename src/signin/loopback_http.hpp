#pragma once
// The small HTTP/1.1 side of the sign-in servers: a listener on 127.0.0.1, connections
// accepted until a deadline, one request per connection read whole (head, then the
// declared body, 8 KiB in all) within a time-out, one answer sent whole, and the checks
// every request passes before it is looked at (our own Host, no foreign Origin).
//
// Threads: a server runs on one blocking-pool thread for one sign-in; nothing here is
// shared between threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The next connection, waiting until the deadline. Transient failures (a connection
// reset before it was taken, descriptors or memory short for a moment) are retried
// after a short pause. None at the deadline; the error is a lasting accept failure.
std::expected<std::optional<Socket>, std::string> accept_until(const Listener& listener, SteadyTime deadline);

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

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::expected<HttpRequest, RequestError> read_http_request(const Socket& connection,
                                                           std::chrono::milliseconds timeout);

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
