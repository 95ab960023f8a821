#pragma once
// A plain HTTP server for the sharing tests: one ephemeral loopback port, one canned
// answer for every request, and a log of the requests received (head and body). It serves
// connections one after another on its own thread; the answer and the log are guarded by
// a lock.
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_acceptor.hpp"

namespace orvex::test {

struct UploadRequest {
  std::string head;  // request line and headers
  std::string body;
};

class UploadServer {
 public:
  UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;
  void answer(int status, std::string body);
  std::vector<UploadRequest> requests() const;

 private:
  void connection(int peer);

  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<UploadRequest> requests_;
  LoopbackAcceptor acceptor_;  // last: it stops before the rest goes
};

// The content of the multipart part named `name` in a request body; empty when absent.
std::string multipart_field(const UploadRequest& request, const std::string& name);

}  // namespace orvex::test
