#include "framework/gtk/web_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::test {

WebListener::WebListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

WebListener::~WebListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string WebListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void WebListener::set_page(std::string html) {
  std::lock_guard lock(mutex_);
  page_ = std::move(html);
}

std::vector<std::string> WebListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void WebListener::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    close(client);
  }
}

void WebListener::answer(int client) {
  std::string request;
  char buffer[1024];
  pollfd p{client, POLLIN, 0};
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
