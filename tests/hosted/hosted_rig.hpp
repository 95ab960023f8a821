#pragma once
// Talking to the running orvex-hosted of the test cluster (started by the ctest fixture,
// described by the state file in ORVEX_HOSTED_STATE): HTTP through the real curl, SQL
// through libpq as the program's own role or as the cluster's superuser. One test at a
// time (the tests share the cluster and reset it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosted/pg.hpp"

namespace orvex::test::hosted {

struct Cluster {
  std::string url, socket, layer_passfile, super_passfile, dir;
  static Cluster from_state();
  int port() const { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  nlohmann::json json() const;
  std::string header(const std::string& lower) const;
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string token;                 // Bearer, when set
  bool key = true;                   // sends the publishable key
};

extern const std::string kKey;

Answer call(const Cluster& c, const Call& call);

// A signed-up user with a profile row.
struct User {
  std::string id, token, refresh, email;
};
User sign_up(const Cluster& c, const std::string& email, const std::string& username);

// Clears every table, the stored objects and the test switches.
void reset(const Cluster& c);

// libpq as the program's role (orvex_hosted) or as the superuser.
orvex::hosted::PgConnection layer_db(const Cluster& c);
orvex::hosted::PgConnection super_db(const Cluster& c);
// One number from SQL run as the superuser.
long count(const Cluster& c, const std::string& sql);

}  // namespace orvex::test::hosted

namespace orvex::test::hosted {

// One raw connection: a request head, then body bytes pushed until the server answers.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends the request line and headers, with a Content-Length of `length`.
  void head(const std::string& method, const std::string& path, std::uint64_t length,
            const std::vector<std::string>& headers) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(length) + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    text += "\r\n";
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // Sends up to `bytes` more body bytes, stopping early when the server answers or closes.
  // True when all of them went.
  bool push(std::uint64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    static const std::string block(256 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t left = bytes;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) return false;
      const auto n = ::send(fd_, block.data(), std::min<std::uint64_t>(left, block.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      left -= static_cast<std::uint64_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
    return left == 0;
  }

  // Sends `text` whole (a small body).
  void push_text(const std::string& text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // True when the first line of an answer is already here (does not wait).
  bool answered() {
    while (received_.find("\r\n") == std::string::npos)
      if (!read_some(0) || !pending()) break;
    return received_.find("\r\n") != std::string::npos;
  }

  // The answer's status, once its first line arrived; 0 when the connection ended first or
  // nothing came within `limit`.
  int status(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_some(100)) return 0;
    }
    if (!received_.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(received_.c_str() + 9);
  }

  // True once the server closed the connection (its end read, or a reset), within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
      if (!read_some(100)) return true;
    return false;
  }

  std::uint64_t sent = 0;

 private:
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // False when the connection ended.
  bool read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string received_;
};

// A user's clip in storage (a one-second H.264 MP4 made by ffmpeg); its public address.
std::string seed_clip(const Cluster& c);
}  // namespace orvex::test::hosted
