// Loopback HTTP: poll()-driven reads and writes bounded by deadlines, MSG_NOSIGNAL sends.
#include "signin/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "framework/http/auth.hpp"
#include "settings/text.hpp"
#include "runtime/os_error.hpp"

namespace orvex::signin {
namespace {

using namespace std::chrono_literals;

// Speaks a small part of HTTP/1.1 over non-blocking sockets. bind_loopback makes the listener,
// RequestReader::next polls it together with the connections still being read, and
// complete_request judges the bytes collected so far after a read. That judgement keeps no state:
// it parses the buffer from its start again, which the size limit keeps cheap. A finished or
// failed request leaves the reader together with its connection, so the caller can answer it
// through write_http_response while the others go on being read.
int millis_until(SteadyTime deadline) {
  // Rounded up: 0.4 ms left gives 1, not 0. Rounding down would make the polling loops spin
  // through the last fraction of a millisecond.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, because poll takes a negative time-out as waiting without end. The
  // upper bound keeps the count well inside an int.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Failures of accept() that say nothing about the listener itself.
bool transient_accept_error(int code) {
  switch (code) {
    // On Linux, accept() can also report a network error that belongs to the new connection, hence
    // codes such as ENETDOWN here. Treating them as lasting would end a whole sign-in over one
    // broken connection.
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower needs a value in the range of unsigned char; a plain char above 0x7f may be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The request line and headers; false when they cannot be read.
bool parse_head(std::string_view head, HttpRequest& request) {
  // Takes one line off the front of head, ended by LF or CRLF. The last line may have no ending,
  // because the caller cuts the head off before its blank line.
  auto next_line = [&head] {
    const auto end = head.find('\n');
    auto line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const auto first = next_line();
  const auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  if (request.method.empty() || !std::ranges::all_of(request.method, [](char c) { return c >= 'A' && c <= 'Z'; }))
    return false;
  // A first line without a space leaves the target empty, so a bare "GET" is read as a request for
  // "/". What follows the target is not looked at.
  const auto rest = space == std::string_view::npos ? std::string_view{} : first.substr(space + 1);
  request.target = std::string(rest.substr(0, rest.find(' ')));
  if (request.target.empty()) request.target = "/";
  // Refuses targets that begin with a scheme or a host, so handlers can match the path from its
  // first character.
  if (request.target.front() != '/') return false;
  while (!head.empty()) {
    const auto line = next_line();
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Lower-cased because header() looks names up exactly as given. A repeated name keeps its last
    // value.
    request.headers[lower(line.substr(0, colon))] = std::string(settings::trim_white_space(line.substr(colon + 1)));
  }
  return true;
}

// The declared body length; none when it is not a plain number.
std::optional<std::size_t> content_length(const HttpRequest& request) {
  const auto text = request.header("content-length");
  // No length means no body, unless a transfer-encoding is declared: chunked bodies are not
  // decoded, so such a request fails instead of passing with an empty body.
  if (text.empty()) return request.headers.contains("transfer-encoding") ? std::nullopt : std::optional<std::size_t>(0);
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The digits must fill the whole value. "12a" stops early, "-1" is no unsigned number and one
  // too large for size_t gives an error, so all three yield none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Receives more bytes before the deadline: false at end of stream, an error or the deadline.
enum class Received { More, Closed, TimedOut };
Received receive_more(const Socket& connection, std::string& buffer, SteadyTime deadline) {
  pollfd p{connection.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, millis_until(deadline));
  if (ready == 0) return Received::TimedOut;
  // An interrupted poll counts as More with nothing added: the caller judges the same buffer again
  // and returns with the same deadline.
  if (ready < 0) return errno == EINTR ? Received::More : Received::Closed;
  char chunk[4096];
  const ssize_t n = ::recv(connection.get(), chunk, sizeof(chunk), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Received::More;
  if (n <= 0) return Received::Closed;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return Received::More;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::expected<Listener, std::string> bind_loopback(std::uint16_t port) {
  // Non-blocking because accept_waiting accepts until it gets EAGAIN; a blocking listener would
  // hang there once the queue is empty.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(runtime::os_error_text(errno));
  // Lets the port be bound again while connections of an earlier listener on it are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket.get(), 16) != 0)
    return std::unexpected(runtime::os_error_text(errno));
  // Asks for the port really bound: with port 0 the system picks one, and callers need its number
  // for the redirect address and the Host check.
  socklen_t size = sizeof(address);
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

std::optional<std::expected<HttpRequest, RequestError>> complete_request(std::string_view received, bool closed) {
  using Result = std::expected<HttpRequest, RequestError>;
  std::size_t head_end = std::string_view::npos, body_start = 0;
  if (const auto crlf = received.find("\r\n\r\n"); crlf != std::string_view::npos) {
    // For "GET / HTTP/1.1" followed by a CRLF blank line, head_end is 14 and body_start is 18.
    head_end = crlf, body_start = crlf + 4;
  } else if (const auto lf = received.find("\n\n"); lf != std::string_view::npos) {
    head_end = lf, body_start = lf + 2;
  }
  if (head_end == std::string_view::npos) {
    if (received.size() > kMaxRequestBytes) return Result(std::unexpected(RequestError::TooLarge));
    // The end of the stream turns an unfinished head into an error: Closed when no byte came,
    // Malformed when some did.
    if (closed) return Result(std::unexpected(received.empty() ? RequestError::Closed : RequestError::Malformed));
    return std::nullopt;
  }
  HttpRequest request;
  if (!parse_head(received.substr(0, head_end), request)) return Result(std::unexpected(RequestError::Malformed));
  const auto length = content_length(request);
  if (!length) return Result(std::unexpected(RequestError::Malformed));
  // Compared so that no length, however large, wraps around.
  if (body_start > kMaxRequestBytes || *length > kMaxRequestBytes - body_start)
    return Result(std::unexpected(RequestError::TooLarge));
  // With body_start 100 and a length of 50, 150 bytes must have arrived. Fewer mean waiting for
  // more, or Malformed once the stream has ended.
  if (received.size() < body_start + *length)
    return closed ? std::optional<Result>(std::unexpected(RequestError::Malformed)) : std::nullopt;
  request.body = std::string(received.substr(body_start, *length));
  return Result(std::move(request));
}

std::expected<HttpRequest, RequestError> read_http_request(const Socket& connection,
                                                           std::chrono::milliseconds timeout) {
  // One deadline covers the whole request, so a peer that sends a byte at a time cannot stretch
  // it.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer;
  for (;;) {
    const auto got = receive_more(connection, buffer, deadline);
    if (got == Received::TimedOut) return std::unexpected(RequestError::TimedOut);
    // With closed set, complete_request gives a result in every case, so the loop ends at the end
    // of the stream.
    if (auto done = complete_request(buffer, got == Received::Closed)) return std::move(*done);
  }
}

std::expected<void, std::string> RequestReader::accept_waiting() {
  for (;;) {
    const int fd = ::accept4(listener_.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // EAGAIN means the queue is empty, the usual way out. The other two need no pause: poll
      // reports the listener again if more connections wait.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return {};
      if (!transient_accept_error(errno)) return std::unexpected(runtime::os_error_text(errno));
      accept_paused_until_ = std::chrono::steady_clock::now() + 50ms;  // the listener stays readable meanwhile
      return {};
    }
    // The time-out runs from the accept, not from the first byte. It is the same for each
    // connection, so pending_ is ordered by deadline as well as by age.
    pending_.push_back({Socket(fd), {}, std::chrono::steady_clock::now() + request_timeout_});
    if (pending_.size() > kMaxPendingConnections) pending_.erase(pending_.begin());
  }
}

std::expected<std::optional<RequestReader::Ready>, std::string> RequestReader::next(SteadyTime deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A connection late with its request is answered as such first.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->deadline > now) continue;
      Ready late{std::move(it->connection), std::unexpected(RequestError::TimedOut)};
      pending_.erase(it);
      return std::optional<Ready>(std::move(late));
    }
    // Checked after the late connections, so even a call whose deadline has passed can still hand
    // one of them out.
    if (now >= deadline) return std::optional<Ready>();
    // The wait ends at the earliest of three times: the caller's deadline, a connection's own
    // deadline and the end of an accept pause.
    SteadyTime wake = deadline;
    for (const auto& p : pending_) wake = std::min(wake, p.deadline);
    const bool accepting = now >= accept_paused_until_;
    if (!accepting) wake = std::min(wake, accept_paused_until_);
    // fds[0] is the listener and fds[i + 1] belongs to pending_[i]. poll skips a descriptor of -1
    // and leaves its revents at 0, so a paused listener does not wake the loop.
    std::vector<pollfd> fds{{accepting ? listener_.socket.get() : -1, POLLIN, 0}};
    for (const auto& p : pending_) fds.push_back({p.connection.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), millis_until(wake)) <= 0) continue;
    // Reads first: the connections accepted below were not polled. A connection left
    // without a byte sent is dropped; the first one done is handed out.
    std::optional<Ready> ready;
    std::vector<bool> drop(pending_.size(), false);
    // Stops at the first finished request. Bytes of later connections stay in the kernel, and poll
    // reports them again on the next call.
    for (std::size_t i = 0; i < pending_.size() && !ready; ++i) {
      if (fds[i + 1].revents == 0) continue;
      auto& p = pending_[i];
      char chunk[4096];
      const ssize_t n = ::recv(p.connection.get(), chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) p.received.append(chunk, static_cast<std::size_t>(n));
      // End of stream and a lasting receive error both count as closed.
      auto done = complete_request(p.received, n <= 0);
      if (!done) continue;
      drop[i] = true;
      if (!*done && done->error() == RequestError::Closed) continue;
      ready = Ready{std::move(p.connection), std::move(*done)};
    }
    // Goes from the back, so an erase does not shift the entries still to be removed.
    for (std::size_t i = drop.size(); i-- > 0;)
      if (drop[i]) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    if (ready) return ready;
    // Skipped when a request was handed out above; the waiting connections keep the listener
    // readable for the next call.
    if (fds[0].revents != 0) {
      if (auto accepted = accept_waiting(); !accepted) return std::unexpected(accepted.error());
    }
  }
}

void write_http_response(const Socket& connection, std::string_view status, std::string_view content_type,
                         std::string_view body) {
  const std::string text =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
                  "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n{}",
                  status, content_type, body.size(), body);
  std::string_view rest = text;
  // One limit of 2 s for the whole answer, so a peer that stops reading cannot hold up the serving
  // thread for longer.
  const SteadyTime deadline = std::chrono::steady_clock::now() + 2s;
  while (!rest.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{connection.get(), POLLOUT, 0};
    if (::poll(&p, 1, millis_until(deadline)) <= 0) continue;
    // May send only part of the text; the loop goes on with the rest. MSG_NOSIGNAL turns a peer
    // that has gone into an error, where SIGPIPE could end the process.
    const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string_view> foreign_request(const HttpRequest& request, std::uint16_t port) {
  const auto own = fmt::format("127.0.0.1:{}", port);
  if (request.header("host") != own) return "421 Misdirected Request";
  // An absent Origin passes, since browsers send none when they simply open an address. "null"
  // counts as sent and is refused.
  if (request.headers.contains("origin") && request.header("origin") != "http://" + own) return "403 Forbidden";
  return std::nullopt;
}

std::expected<std::string, std::string> new_state() { return framework::http::make_token(); }

bool state_matches(std::string_view given, std::string_view expected) {
  return framework::http::same_token(given, expected);
}

}  // namespace orvex::signin
