#pragma once
// Helpers for the sign-in tests: a sign-in run on its own thread with the browser
// replaced by a recorder, curl as the browser, raw sockets for what curl cannot send,
// and a one-answer HTTP server standing in for Discord's web API.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "signin/sign_in.hpp"
#include "support/command.hpp"
#include "support/loopback_acceptor.hpp"

namespace orvex::test {

// The address a sign-in's page (a file handed to the browser) sends the browser on to;
// empty when the file holds none.
std::string page_target(const std::string& page);

// The address the sign-in asked the browser to open (through its page), once it has.
struct BrowserRecorder {
  std::promise<std::string> opened;
  std::shared_future<std::string> url = opened.get_future().share();
  std::string page;  // the file the browser was handed
  signin::BrowserOpener opener() {
    return [this](const std::string& p) -> std::expected<void, std::string> {
      page = p;
      opened.set_value(page_target(p));
      return {};
    };
  }
  // Blocks (bounded) until the address is known; empty on time-out.
  std::string wait() const {
    return url.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? url.get() : std::string();
  }
};

// The value of `name` in an address's query (not decoded).
std::string url_param(const std::string& url, const std::string& name);
std::uint16_t url_port(const std::string& url);  // of the 127.0.0.1:<port> the address names

struct HttpReply {
  int status = 0;  // 0: no answer (curl failed)
  std::string body;
  int curl_exit = -1;
};

// curl against 127.0.0.1:<port><target>; `args` go before the address.
HttpReply curl(std::uint16_t port, const std::string& target, std::vector<std::string> args = {});

// A connection to 127.0.0.1:<port> that sends nothing; -1 when it cannot connect.
int connect_idle(std::uint16_t port);

// Sends raw bytes in the given pieces (a pause between them) and reads the answer.
std::string raw_exchange(std::uint16_t port, const std::vector<std::string>& pieces);

// A one-connection-at-a-time HTTP server answering every request with `status` and `body`;
// it keeps what it received and the command lines of this process's curl children to it
// seen while each request was open.
class CannedServer {
 public:
  CannedServer(std::string status, std::string body);
  std::uint16_t port() const { return acceptor_.port(); }
  std::vector<std::string> requests() const;
  std::vector<std::string> curl_command_lines() const;

 private:
  void answer(int fd);
  std::string status_, body_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_, command_lines_;
  LoopbackAcceptor acceptor_;  // last: it stops before the rest goes
};

}  // namespace orvex::test
