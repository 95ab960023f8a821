// The fake servers' listening socket and accept loop; see loopback_acceptor.hpp.
#include "support/loopback_acceptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::test {
namespace {

// A TCP socket bound to an ephemeral 127.0.0.1 port (listening when `backlog` is set), and
// that port; -1 on failure.
int bind_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, which lets the kernel choose a free one; getsockname then writes
  // the chosen port back into `address`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is closed again before returning, so the port is not reserved for the caller. The
// result is 0 when binding failed.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  if (const int fd = bind_loopback(port, 0); fd >= 0) ::close(fd);
  return port;
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int peer)> on_peer) : on_peer_(std::move(on_peer)) {
  // The socket already listens before the thread starts, so early connections queue until they are
  // accepted.
  fd_ = bind_loopback(port_, 16);
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::stop() {
  stopping_ = true;
  // The thread is joined before the socket is closed because run() still polls it. A repeated call
  // finds nothing left to do.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackAcceptor::run() {
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The short time-out bounds how long an idle loop takes to notice stopping_.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The callback takes over the descriptor, which is not closed here, and the next connection
    // waits until it returns.
    if (peer >= 0) on_peer_(peer);
  }
}

}  // namespace orvex::test
