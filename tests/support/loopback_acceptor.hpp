#pragma once
// The listening half of the tests' fake servers: a TCP socket on an ephemeral 127.0.0.1
// port and a thread of its own that accepts connections and hands each one to a callback
// (which then owns the descriptor). The callback runs on the accepting thread, one
// connection after another; stop() (or the destructor) ends the thread and closes the
// socket, so declare the acceptor after everything its callback uses. Also: a loopback
// port nothing listens on, for tests that want a peer to be unreachable.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace orvex::test {

class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int peer)> on_peer);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Waits for the callback in progress, if any; no connection is handed over afterwards.
  void stop();

 private:
  void run();

  std::function<void(int)> on_peer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A 127.0.0.1 port nothing listens on right now (bound, read back and released); 0 on failure.
std::uint16_t free_port();

}  // namespace orvex::test
