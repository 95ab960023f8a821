#pragma once
// A web server of another origin on 127.0.0.1 that answers every request with a small
// page (or the one the test sets) and records the request lines, so a test can tell
// whether a page of the application reached it, or what a page of its own found.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::test {

class WebListener {
 public:
  WebListener();
  ~WebListener();
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requests() const;  // "GET /path HTTP/1.1", in order
  void set_page(std::string html);  // the answer to every later request

 private:
  void serve();
  void answer(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string page_ = "<!doctype html><p>another origin</p>\n";
  std::thread thread_;
};

}  // namespace orvex::test
