// Who the http host serves: a process of another user is closed at accept, before a byte
// of its request is read (it holds the token, so nothing else would stop it), while the
// user's own pages and tools go on; and a flood of idle connections from the user's own
// processes never closes a page's socket or a call being answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "framework/http/host_fixture.hpp"
#include "framework/http/peer.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

// How a client reaches a listener on the loopback.
enum class Road {
  ipv4,       // an IPv4 socket to 127.0.0.1
  v4_mapped,  // an IPv6 socket to ::ffff:127.0.0.1 (reaching an IPv4 listener)
  ipv6,       // an IPv6 socket to ::1 (reaching an IPv6 listener)
};

int connect_loopback(std::uint16_t port, Road road = Road::ipv4) {
  if (road == Road::ipv4) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (road == Road::v4_mapped) {
    std::memset(&address.sin6_addr, 0, sizeof address.sin6_addr);
    address.sin6_addr.s6_addr[10] = address.sin6_addr.s6_addr[11] = 0xff;
    const auto v4 = htonl(INADDR_LOOPBACK);
    std::memcpy(&address.sin6_addr.s6_addr[12], &v4, 4);
  }
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

const char* road_name(Road road) {
  return road == Road::ipv4 ? "IPv4" : road == Road::v4_mapped ? "v4-mapped IPv6" : "IPv6";
}

// Drops this (forked) process to kOtherUser; system calls only.
bool become_other_user() {
  return setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

struct Foreign {
  bool ran = false;  // the process became the other user and connected
  bool closed = false;  // the host ended the connection
  std::string received;  // what it answered
};

// Sends `request` from a process of another user (forked, then dropped to kOtherUser)
// and reads until the host ends the connection (bounded).
Foreign send_as_other_user(std::uint16_t port, const std::string& request, Road road) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here: the test process has other threads.
    close(out[0]);
    if (!become_other_user()) _exit(2);
    int fd = connect_loopback(port, road);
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

// A listener of `road`'s family on the loopback (IPv4 for a v4-mapped client); its port.
int listen_loopback(Road road, std::uint16_t& port) {
  const bool v6 = road == Road::ipv6;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

TEST(PeerOwners, TheKernelNamesThePeersUserOnlyWhileAProcessHoldsItsSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  enum class Left { no, closed, reset };  // how the client left before the look, if it did
  struct Case {
    const char* label;
    Road road;
    bool other_user;
    Left left;
    framework::http::PeerOwner owner;
  };
  const framework::http::PeerOwner gone{std::nullopt, true};
  const std::vector<Case> cases = {
      {"own, IPv4", Road::ipv4, false, Left::no, {geteuid()}},
      {"other user, IPv4", Road::ipv4, true, Left::no, {kOtherUser}},
      {"own, v4-mapped", Road::v4_mapped, false, Left::no, {geteuid()}},
      {"other user, v4-mapped", Road::v4_mapped, true, Left::no, {kOtherUser}},
      {"own, IPv6", Road::ipv6, false, Left::no, {geteuid()}},
      {"other user, IPv6", Road::ipv6, true, Left::no, {kOtherUser}},
      {"own, IPv4, closed", Road::ipv4, false, Left::closed, gone},
      {"own, IPv4, reset", Road::ipv4, false, Left::reset, gone},
      {"other user, IPv4, closed", Road::ipv4, true, Left::closed, gone},
      {"other user, v4-mapped, closed", Road::v4_mapped, true, Left::closed, gone},
      {"other user, IPv6, closed", Road::ipv6, true, Left::closed, gone},
  };
  framework::http::PeerOwners owners;
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    int listener = listen_loopback(c.road, port);
    if (listener < 0 && c.road == Road::ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener, 0) << c.label << ": " << std::strerror(errno);
    // The client says it connected (and, when it left, closed or reset) over `ready`, and holds
    // its socket until `done` ends.
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here: the test process has other threads.
      close(ready[0]);
      close(done[1]);
      if (c.other_user && !become_other_user()) _exit(2);
      int fd = connect_loopback(port, c.road);
      if (fd < 0) _exit(2);
      if (c.left == Left::reset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      if (c.left != Left::no) close(fd);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      (void)!read(done[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.label << ": the client did not connect";
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0) << c.label;
    const auto owner = owners.of(accepted);
    EXPECT_EQ(owner.uid, c.owner.uid) << c.label;
    EXPECT_EQ(owner.gone, c.owner.gone) << c.label;
    close(done[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(accepted);
    close(listener);
  }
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
  for (const auto& c : cases)
    for (auto road : {Road::ipv4, Road::v4_mapped}) {
      auto foreign = send_as_other_user(host->port(), c.request, road);
      ASSERT_TRUE(foreign.ran) << c.label << " over " << road_name(road);
      EXPECT_TRUE(foreign.closed) << c.label << " over " << road_name(road);
      EXPECT_EQ(foreign.received, "") << c.label << " over " << road_name(road);
    }
  for (const auto& c : cases) {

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
