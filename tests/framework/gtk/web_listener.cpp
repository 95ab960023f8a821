/*
 * Serves one page over plain HTTP: the acceptor hands each client to a callback that reads the
 * request head, notes its first line and writes the page back, one answer per connection. One
 * mutex guards the page and the noted lines, which the callback and the test's own calls share.
 */
#include "framework/gtk/web_listener.hpp"

#include <poll.h>
#include <unistd.h>

namespace orvex::test {

WebListener::WebListener()
    : acceptor_([this](int client) {
        answer(client);
        close(client);
      }) {}

std::string WebListener::origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }

void WebListener::set_page(std::string html) {
  std::lock_guard lock(mutex_);
  page_ = std::move(html);
}

std::vector<std::string> WebListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void WebListener::answer(int client) {
  std::string request;
  char buffer[1024];
  pollfd p{client, POLLIN, 0};
  // A second of silence, a close or an error ends the read; what came by then is still noted and
  // answered.
  while (request.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 1000) > 0) {
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.substr(0, request.find("\r\n")));
    answer += "Content-Length: " + std::to_string(page_.size()) + "\r\n\r\n" + page_;
  }
  (void)!write(client, answer.data(), answer.size());
}

}  // namespace orvex::test
