// The test HTTPS server; see tls_server.hpp.
#include "updater/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "support/command.hpp"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

// Makes a throwaway certificate authority and server certificate with the openssl command, then
// answers HTTPS requests from a table of routes that can delay, stall, drip or misstate their
// bodies. The acceptor hands each peer socket to a new thread, which does the handshake, reads the
// request head, looks up the route and writes the answer. Routes, request log and stop flag share
// one mutex. Each deliberate silence waits on the condition variable, so the destructor can end it
// early and then join the threads.
void openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_command(argv, {.cwd = dir});
  if (!ran || !ran->ok()) {
    ADD_FAILURE() << "openssl " << args.front() << " failed: " << (ran ? ran->err : ran.error());
  }
}

TestCertificates make_certificates() {
  char pattern[] = "/tmp/orvex-test-ca-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Puts the key options after the subcommand, which openssl expects as its first argument, and
  // before the options that differ per certificate.
  auto with_key = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec_key.begin(), ec_key.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  openssl(with_key({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Orvex Test CA"}),
          dir);
  openssl(with_key({"req"}, {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}), dir);
  // The names go into an extension file because clients match the host against subjectAltName, and
  // the signing step below takes its extensions from here.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "server.pem", "-days", "2", "-extfile", "ext.cnf"},
          dir);
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// Reads the request head (up to the blank line); empty when the peer sent none.
std::string read_head(SSL* ssl) {
  std::string head;
  char buffer[4096];
  // Searches the whole head each time, since the blank line may be split across two reads. At 64
  // KiB the loop gives up and the head is returned unfinished.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // A closed connection, an error and the receive time-out all end here, and a partly read head
    // is dropped.
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call takes at most 16384 bytes, the largest TLS record: a 40000-byte body goes out as
    // 16384, 16384 and 7232.
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The server side of the handshake, with the test certificate for "localhost".
SSL_CTX* server_context() {
  // A client that gave up leaves a closed socket: writing to it must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& certs = test_certificates();
  auto* context = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, certs.cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, certs.key.c_str(), SSL_FILETYPE_PEM), 1);
  return context;
}

std::string head_of(const Route& route) {
  std::string head = fmt::format("HTTP/1.1 {} Answer\r\nConnection: close\r\n", route.status);
  // A content_length above the body's size promises bytes that never come: 4096 announced for a
  // 10-byte body makes the client see a broken transfer.
  if (!route.omit_length)
    head += fmt::format("Content-Length: {}\r\n", route.content_length.value_or(route.body.size()));
  if (!route.location.empty()) head += fmt::format("Location: {}\r\n", route.location);
  return head + "\r\n";
}

}  // namespace

const TestCertificates& test_certificates() {
  static const TestCertificates certificates = make_certificates();
  return certificates;
}

TlsServer::TlsServer()
    : context_(server_context()),
      acceptor_([this](int peer) { connections_.emplace_back([this, peer] { connection(peer); }); }) {
  EXPECT_TRUE(acceptor_.listening());
}

TlsServer::~TlsServer() {
  {
    // Set under the lock, so that a thread about to wait in pause() cannot miss the notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  acceptor_.stop();
  // Joined only after the acceptor has stopped, as its handler appends to this list without the
  // lock, and before the context their sessions come from is freed.
  for (auto& connection : connections_) connection.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::host() const { return fmt::format("localhost:{}", port()); }
std::string TlsServer::url(const std::string& path) const { return fmt::format("https://{}{}", host(), path); }

void TlsServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::vector<std::string> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TlsServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so other connections go on meanwhile. A zero duration returns at
  // once, still reporting a stop.
  return !stopping_.wait_for(lock, d, [this] { return stop_; });
}

void TlsServer::connection(int peer) {
  // Bounds each read to 5 s, so a client that goes silent cannot hold up the destructor's join.
  const timeval limit{5, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, peer);
  // A client that rejects the certificate fails here, so its request never reaches the log.
  if (SSL_accept(ssl) == 1) answer(ssl);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(peer);
  ERR_clear_error();
}

void TlsServer::answer(void* handle) {
  auto* ssl = static_cast<SSL*>(handle);
  const std::string head = read_head(ssl);
  if (head.empty()) return;
  // The text between the first two spaces: in "GET /x HTTP/1.1" they are at 3 and 6, giving 2
  // characters from 4, "/x".
  const auto target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  Route route{.status = 404, .body = "not here"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
    // Copied, so the lock is not held through the pauses and writes below.
    if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
  }
  if (!pause(route.delay_head) || !write_all(ssl, head_of(route))) return;
  if (route.drip.count() > 0) {
    for (std::size_t i = 0; i < route.body.size(); ++i)
      if (!write_all(ssl, std::string_view(route.body).substr(i, 1)) || !pause(route.drip)) return;
    return;
  }
  // Without stall_after this is the whole body and the last write has nothing left; with 5 of 10
  // bytes, five go out before the stall and five after.
  const std::size_t first = std::min(route.stall_after.value_or(route.body.size()), route.body.size());
  if (!write_all(ssl, std::string_view(route.body).substr(0, first))) return;
  if (route.stall_after && !pause(route.stall)) return;
  write_all(ssl, std::string_view(route.body).substr(first));
}

}  // namespace orvex::test
