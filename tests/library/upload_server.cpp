// The sharing tests' HTTP server; see upload_server.hpp.
#include "library/upload_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace orvex::test {
namespace {

// Reads until `text` holds `want` bytes or the peer stops sending (5 s of silence).
bool read_more(int peer, std::string& text) {
  // One call makes one wait and one recv, so true means only that some bytes were added; callers
  // loop until they have enough. A timeout, an error and a closed connection (recv gives 0) all
  // return false.
  pollfd fd{peer, POLLIN, 0};
  if (::poll(&fd, 1, 5000) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::size_t content_length(const std::string& head) {
  auto at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) at = head.find("\r\ncontent-length: ");
  // The 18 skips the line break, the name with its colon and the space. A missing header gives 0,
  // so no body is awaited.
  return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 18, nullptr, 10);
}

void send_all(int peer, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    // send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(peer, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

UploadServer::UploadServer()
    : acceptor_([this](int peer) {
        connection(peer);
        ::close(peer);
      }) {}

std::string UploadServer::base() const { return fmt::format("http://127.0.0.1:{}", acceptor_.port()); }

void UploadServer::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<UploadRequest> UploadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UploadServer::connection(int peer) {
  std::string text;
  while (text.find("\r\n\r\n") == std::string::npos)
    if (!read_more(peer, text)) return;
  const auto end = text.find("\r\n\r\n") + 4;
  UploadRequest request{text.substr(0, end), text.substr(end)};
  // A client that asks for this interim reply may hold back its body until it arrives.
  if (request.head.find("100-continue") != std::string::npos) send_all(peer, "HTTP/1.1 100 Continue\r\n\r\n");
  const auto want = content_length(request.head);
  while (request.body.size() < want)
    if (!read_more(peer, request.body)) break;
  // The lock is taken only after the slow reads. Logging comes before the reply, so a test that
  // has its response finds the request in requests().
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  send_all(peer, fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status_,
                             body_.size(), body_));
}

std::string multipart_field(const UploadRequest& request, const std::string& name) {
  auto at = request.head.find("boundary=");
  if (at == std::string::npos) return {};
  // The line break before a delimiter belongs to the delimiter, not to the content: "boundary=abc"
  // is searched for as CRLF, two dashes and "abc".
  const auto boundary = "\r\n--" + request.head.substr(at + 9, request.head.find("\r\n", at) - at - 9);
  at = request.body.find(fmt::format("name=\"{}\"", name));
  if (at == std::string::npos) return {};
  const auto start = request.body.find("\r\n\r\n", at) + 4;
  return request.body.substr(start, request.body.find(boundary, start) - start);
}

}  // namespace orvex::test
