#pragma once
// A small HTTPS server for the updater's tests: a certificate authority made for the test
// run (openssl), one server certificate for "localhost" and 127.0.0.1 signed by it, and a
// server on an ephemeral loopback port answering each path from a table. It accepts on its
// own thread and answers each connection on another; routes and the request log are
// guarded by a lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_acceptor.hpp"

namespace orvex::test {

// Made once per test binary in a temporary folder: ca.pem, server.pem, server.key.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestCertificates& test_certificates();

struct Route {
  int status = 200;
  std::string body;
  std::optional<std::uint64_t> content_length;  // none: the body's size
  bool omit_length = false;                     // no Content-Length; the body ends with the connection
  std::chrono::milliseconds delay_head{0};      // silence before the status line
  std::optional<std::size_t> stall_after;       // bytes of the body sent before going silent
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds drip{0};  // above 0: the body sent one byte at a time, this far apart
  std::string location;  // a Location header
};

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return acceptor_.port(); }
  // "localhost:<port>" and "https://localhost:<port><path>".
  std::string host() const;
  std::string url(const std::string& path) const;

  void route(const std::string& path, Route route);
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void connection(int peer);
  void answer(void* ssl);
  // Waits `d` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d);

  void* context_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;  // the accepting thread's own
  LoopbackAcceptor acceptor_;             // last: it starts once the rest is there
};

}  // namespace orvex::test
