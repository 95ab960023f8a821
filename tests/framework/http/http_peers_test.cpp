// Who the http host serves: a process of another user is closed at accept, before a byte
// of its request is read (it holds the token, so nothing else would stop it), while the
// user's own pages and tools go on; and a flood of idle connections from the user's own
// processes never closes a page's socket or a call being answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "framework/http/host_fixture.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Foreign {
  bool ran = false;  // the process became the other user and connected
  bool closed = false;  // the host ended the connection
  std::string received;  // what it answered
};

// Sends `request` from a process of another user (forked, then dropped to kOtherUser)
// and reads until the host ends the connection (bounded).
Foreign send_as_other_user(std::uint16_t port, const std::string& request) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here: the test process has other threads.
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      _exit(2);
    int fd = connect_loopback(port);
    if (fd < 0) _exit(2);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    while (poll(&readable, 1, 30'000) > 0) {
      auto n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) _exit(0);  // ended (or reset) by the host
      (void)!write(out[1], buffer, static_cast<std::size_t>(n));
    }
    _exit(1);
  }
  close(out[1]);
  Foreign result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.received.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) != 2;
  result.closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

class WithInvocations : public HttpHostFixture {
 protected:
  bool invocation_log() const override { return true; }

  std::string host_header() const { return "127.0.0.1:" + std::to_string(host->port()); }
};

TEST_F(WithInvocations, AnotherUsersProcessIsClosedUnreadWhileTheUsersOwnGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // The other user knows everything a page could leak: the host's name and the token.
  const auto name = host->origin().substr(std::string_view("http://").size());
  struct Case {
    const char* label;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a page load with the token cookie",
       "GET /w/main/ HTTP/1.1\r\nHost: " + name + "\r\nCookie: " + cookie() + "\r\n\r\n"},
      {"a command with the token",
       "POST /invoke/echo HTTP/1.1\r\nHost: " + name + "\r\n" + token_header() +
           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"n\":1}"},
      {"a page's socket with the cookie",
       "GET /ws?window=main HTTP/1.1\r\nHost: " + name + "\r\nOrigin: " + host->origin() + "\r\nCookie: " + cookie() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto foreign = send_as_other_user(host->port(), c.request);
    ASSERT_TRUE(foreign.ran) << c.label;
    EXPECT_TRUE(foreign.closed) << c.label;
    EXPECT_EQ(foreign.received, "") << c.label;

    // The same request from the user's own process is served.
    SlowClient own(host->port());
    own.send(c.request);
    ASSERT_TRUE(own.read_head(10s)) << c.label << ": " << own.received;
    EXPECT_THAT(own.status(), testing::AnyOf(200, 101)) << c.label << ": " << own.received;
  }
  // Only the user's own command ran.
  auto calls = nlohmann::json::parse(get("/test/invocations").body, nullptr, false);
  ASSERT_TRUE(calls.is_array()) << calls;
  EXPECT_EQ(calls.size(), 1u) << calls;
}

// A page's socket over a raw connection: the upgrade, then masked text frames out and
// unmasked ones back (short ones only).
class RawPage {
 public:
  RawPage(std::uint16_t port, const std::string& cookie) : client_(port) {
    const auto host = "127.0.0.1:" + std::to_string(port);
    client_.send("GET /ws?window=main HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nCookie: " +
                 cookie +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
  }

  // Whether the upgrade was answered with 101.
  bool upgraded(std::chrono::milliseconds limit) {
    if (!client_.read_head(limit) || client_.status() != 101) return false;
    client_.received.erase(0, client_.received.find("\r\n\r\n") + 4);
    return true;
  }

  void send(const std::string& text) {
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    client_.send(frame);
  }

  // The next text frame's payload; empty when none came (the socket closed).
  std::string next(std::chrono::milliseconds limit) {
    if (!client_.read_until(2, limit)) return "";
    const auto size = static_cast<std::size_t>(client_.received[1] & 0x7f);
    if (client_.received[0] != '\x81' || !client_.read_until(2 + size, limit)) return "";
    auto text = client_.received.substr(2, size);
    client_.received.erase(0, 2 + size);
    return text;
  }

 private:
  SlowClient client_;
};

class FloodWithPagesOpen : public HttpHostFixture {
 protected:
  void SetUp() override {
    HttpHostFixture::SetUp();
    // "held": answered when the test lets go.
    on_loop([this] {
      app->on_invoke([this](framework::App& a, framework::Invoke& call) {
        if (call.command != "held") return handle(a, call, workers);
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(call.reply));
        return true;
      });
    });
  }

  void TearDown() override {
    answer_held();
    HttpHostFixture::TearDown();
  }

  // Runs `task` on the UI loop and waits for it.
  void on_loop(std::function<void()> task) {
    std::promise<void> done;
    loop.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  void answer_held() {
    std::lock_guard lock(mutex_);
    for (auto& reply : held_) reply.ok("done");
    held_.clear();
  }

  std::mutex mutex_;
  std::vector<framework::Reply> held_;
};

// A connection that is opened and never used.
int idle_connection(std::uint16_t port) { return connect_loopback(port); }

bool closed_by_host(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST_F(FloodWithPagesOpen, EveryPageAndCallIsAnsweredThroughAFloodOfIdleConnections) {
  constexpr int kPages = 8, kCalls = 20, kIdle = 300;
  // The loop is held while the pages and calls connect and send, so each one's request
  // is already in when it is accepted.
  std::promise<void> holding, release;
  loop.post([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  std::vector<std::unique_ptr<RawPage>> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<RawPage>(host->port(), cookie()));
  std::vector<std::unique_ptr<SlowClient>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<SlowClient>(host->port()));
    calls.back()->send("POST /invoke/held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) + "\r\n" +
                       token_header() + "\r\nContent-Length: 2\r\n\r\n{}");
  }
  release.set_value();
  for (auto& page : pages) ASSERT_TRUE(page->upgraded(10s));
  ASSERT_TRUE(eventually([&] { return held() == kCalls; }, 10s, 10ms)) << held();

  // The flood: the oldest idle connections go as newer ones come.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(idle_connection(host->port()));
  const auto over_cap = kIdle - 128;
  ASSERT_TRUE(eventually([&] { return std::ranges::count_if(idle, closed_by_host) >= over_cap; }, 20s, 10ms));

  answer_held();
  int answered = 0;
  for (auto& call : calls)
    if (call->read_head(10s) && call->status() == 200) ++answered;
  EXPECT_EQ(answered, kCalls);
  int pages_answered = 0;
  for (auto& page : pages) {
    page->send(R"({"id":1,"name":"echo","args":{}})");
    if (page->next(10s).starts_with(R"({"id":1,"ok")")) ++pages_answered;
  }
  EXPECT_EQ(pages_answered, kPages);
  for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace orvex::test
