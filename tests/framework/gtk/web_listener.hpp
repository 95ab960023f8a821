#pragma once
// A web server of another origin on 127.0.0.1 that answers every request with a small
// page (or the one the test sets) and records the request lines, so a test can tell
// whether a page of the application reached it, or what a page of its own found.
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_acceptor.hpp"

namespace orvex::test {

class WebListener {
 public:
  WebListener();
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;

  bool listening() const { return acceptor_.listening(); }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requests() const;  // "GET /path HTTP/1.1", in order
  void set_page(std::string html);  // the answer to every later request

 private:
  void answer(int client);

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string page_ = "<!doctype html><p>another origin</p>\n";
  LoopbackAcceptor acceptor_;  // last: it stops before the rest goes
};

}  // namespace orvex::test
