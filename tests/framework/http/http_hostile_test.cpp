// Clients that hold no token and mean harm, against a host in a process of its own
// (http_host_child), so its descriptors and memory are its own: a flood of idle
// connections neither takes the descriptors kept for the program nor holds more than a
// few of them open, the host accepts again once it is gone, a huge body without the
// token costs it nothing, a form costs it its bytes once, and a head sent in time is
// answered however late the host's loop comes to it. Also the page bridge in node, refused
// or cut off, leaves no call waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/http/host_fixture.hpp"
#include "framework/call_message.hpp"
#include "framework/http/limits.hpp"
#include "support/command.hpp"
#include "support/files.hpp"

extern char** environ;

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// http_host_child, its output in a file; it ends when its standard input closes.
class ChildHost {
 public:
  // The descriptor limits it starts with: soft, then hard.
  explicit ChildHost(std::vector<int> descriptor_limits) {
    int input[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {HTTP_HOST_CHILD};
    for (int limit : descriptor_limits) args.push_back(std::to_string(limit));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    stdin_ = input[1];
    std::string ready;
    EXPECT_TRUE(wait_for([&] { return (ready = ready_line()).size() > 0; }, 10s)) << output();
    std::istringstream(ready) >> port >> token;
  }

  ~ChildHost() {
    close(stdin_);
    int status = 0;
    if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  std::string output() const { return read_file(log_); }

  // A field of /proc/<pid>/status in kB (VmHWM, VmRSS).
  long memory_kb(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

  // The soft limit of open files it runs with.
  long descriptor_limit() const {
    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    while (std::getline(limits, line))
      if (line.starts_with("Max open files")) return std::stol(line.substr(std::string("Max open files").size()));
    return -1;
  }

  std::size_t descriptors() const {
    std::error_code ignored;
    auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored);
    return static_cast<std::size_t>(std::distance(dir, std::filesystem::directory_iterator()));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string token_header() const { return "X-Orvex-Token: " + token; }
  pid_t pid() const { return pid_; }

  // "running", or how it ended (it is left for the destructor to reap).
  std::string state() const {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
      return "running";
    if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
    return std::string("ended by ") + strsignal(info.si_status);
  }

  std::uint16_t port = 0;
  std::string token;

 private:
  std::string ready_line() const {
    std::istringstream lines(output());
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("ready ")) return line.substr(6);
    return "";
  }

  TempDir dir_{"orvex-http"};
  std::filesystem::path log_ = dir_.path / "child.log";
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A connection that is opened and never used; the connect may still be in progress.
int idle_connection(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A token call on a new connection, retried (bounded) until answered.
HttpResponse echo_until_answered(const ChildHost& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpResponse answer;
  do {
    answer = curl({"-H", child.token_header(), "--data-binary", "{\"n\":1}", child.url("/invoke/echo")}, 1);
  } while (answer.status != 200 && std::chrono::steady_clock::now() < deadline);
  return answer;
}

// A head sent in time is answered even when the host's loop comes to it only after the
// head's time-out (here the host is stopped; on a busy machine or behind a long command its
// loop is late the same way): the first head of a new connection, and the next head of a
// connection kept from an earlier answer.
TEST(HostileClients, AHeadSentInTimeIsAnsweredWhenTheHostComesToItLate) {
  struct Case {
    const char* label;
    bool after_a_kept_answer;
  };
  for (const Case& c : {Case{"a new connection's first head", false}, Case{"a kept connection's next head", true}}) {
    SCOPED_TRACE(c.label);
    ChildHost child({});
    const auto before = child.descriptors();
    const std::string request = "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) +
                                "\r\n" + child.token_header() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
    SlowClient client(child.port);
    ASSERT_TRUE(wait_for([&] { return child.descriptors() > before; }, 10s)) << "the host never took the connection";
    if (c.after_a_kept_answer) {
      client.send(request);
      ASSERT_TRUE(client.read_head(10s)) << client.received;
      ASSERT_TRUE(client.read_until(client.received.find("\r\n\r\n") + 4 + 7, 10s)) << client.received;
      ASSERT_EQ(client.status(), 200) << client.received;
      client.received.clear();
    }
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    client.send(request);
    std::this_thread::sleep_for(framework::http::kRequestHeadTimeout + 1s);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    const bool answered = client.read_head(30s);
    const auto how = !client.closed  ? std::string("no answer within 30 s: ")
                     : client.failure ? std::string("reset with no answer (") + std::strerror(client.failure) + "): "
                                      : std::string("closed with no answer: ");
    ASSERT_TRUE(answered) << how << client.received << "; the host is " << child.state() << "; its log:\n"
                          << child.output();
    EXPECT_EQ(client.status(), 200) << client.received;
  }
}

TEST(HostileClients, IdleConnectionsNeverTakeTheDescriptorsKeptForTheProgram) {
  constexpr int kLimit = 64;
  ChildHost child({kLimit / 2, kLimit});
  EXPECT_EQ(child.descriptor_limit(), kLimit) << "the soft limit is raised to the hard one";
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(idle_connection(child.port));
  // More than the host may take: it says so, once, keeps the rest waiting and its
  // reserve free.
  EXPECT_TRUE(wait_for([&] { return child.output().find("cannot accept connections") != std::string::npos; }, 10s))
      << child.output();
  EXPECT_LE(child.descriptors(), static_cast<std::size_t>(kLimit - 16));
  for (int fd : idle) close(fd);
  EXPECT_TRUE(wait_for([&] { return child.descriptors() < 32; }, 10s)) << child.descriptors() << " still open";

  auto answer = echo_until_answered(child, 15s);
  EXPECT_EQ(answer.status, 200) << child.output();
  EXPECT_EQ(answer.body, "{\"n\":1}");
}

// Whether the host has closed its side of the connection.
bool closed_by_host(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST(HostileClients, TheOldestIdleConnectionsAreClosedAboveTheCap) {
  ChildHost child({4096});
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(idle_connection(child.port));
  // Every one is taken in turn, and the oldest are let go as newer ones come: long
  // before an idle connection's head is late, the newest are the ones still open.
  EXPECT_TRUE(wait_for([&] { return std::ranges::count_if(idle, closed_by_host) >= 800; }, 20s));
  EXPECT_EQ(std::count_if(idle.end() - 100, idle.end(), closed_by_host), 0);
  // A connection let go is shut down at once, and its descriptor freed when the server's
  // loop next reads it: on a busy machine, a moment after the client saw its end.
  EXPECT_TRUE(wait_for([&] { return child.descriptors() < 300u; }, 10s)) << child.descriptors() << " open";
  // A caller with the token still gets its answer while the idle ones are held.
  EXPECT_EQ(echo_until_answered(child, 10s).status, 200) << child.output();
  for (int fd : idle) close(fd);
}

TEST(HostileClients, AHugeBodyWithoutTheTokenIsRefusedUnread) {
  ChildHost child({});
  const long before = child.memory_kb("VmHWM");
  ASSERT_GT(before, 0);
  constexpr std::size_t kBody = 300'000'000;
  SlowClient client(child.port);
  client.send("POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) +
              "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // The answer comes before a byte of the body was sent.
  ASSERT_TRUE(client.read_head(5s)) << client.received;
  EXPECT_EQ(client.status(), 403);
  // The body now goes nowhere: the host closes the connection without reading it.
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < kBody) {
    pollfd writable{.fd = client.fd, .events = POLLOUT, .revents = 0};
    if (poll(&writable, 1, 3000) <= 0) break;
    auto n = ::send(client.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, kBody);
  EXPECT_LT(child.memory_kb("VmHWM") - before, 10 * 1024) << "kB more at the peak";
  EXPECT_EQ(curl({"-H", child.token_header(), "--data-binary", "{}", child.url("/invoke/echo")}).status, 200);
}

// POST /invoke/size with a form of `head` (its parts before the bytes), then `size`
// zero bytes as the part "bytes" (sent 1 MiB at a time) and the closing delimiter. The
// answer (status and body) once it is in.
struct FormAnswer {
  int status = 0;
  std::string body;
};

FormAnswer send_form(const ChildHost& child, const std::string& head, std::size_t size) {
  const std::string boundary = "b0und4ry";
  const std::string bytes_head = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"bytes\"; filename=\"edit.webm\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
  const std::string end = "\r\n--" + boundary + "--\r\n";
  // The request head goes first, on its own and made before connecting: the host closes a
  // connection that sends no head for 10 s, and beside other suites on two busy cores, over
  // 10 s once passed between connecting and the first byte of the head sent with 30 MB of parts.
  const std::string request_head =
      "POST /invoke/size HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) + "\r\n" + child.token_header() +
      "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(head.size() + bytes_head.size() + size + end.size()) + "\r\n\r\n";
  SlowClient client(child.port);
  client.send(request_head);
  client.send(head);
  client.send(bytes_head);
  const std::string chunk(1 << 20, '\0');
  for (std::size_t sent = 0; sent < size;) {
    auto n = std::min(chunk.size(), size - sent);
    client.send(chunk.substr(0, n));
    sent += n;
  }
  client.send(end);
  if (!client.read_head(60s)) return {};
  const auto split = client.received.find("\r\n\r\n") + 4;
  client.read_until(split + 1, 10s);  // the body: a number or a line of text
  return {client.status(), client.received.substr(split)};
}

TEST(HostileClients, AFormIsHeldOnceAndNoLargerThanACommandTakes) {
  ChildHost child({});
  // A form of the largest size a command takes, less a little: the bytes arrive once.
  constexpr std::size_t kBytes = std::size_t{256} * 1024 * 1024;
  const long rest = child.memory_kb("VmHWM");
  ASSERT_GT(rest, 0);
  auto large = send_form(child, "", kBytes);
  EXPECT_EQ(large.status, 200) << large.body << child.output();
  EXPECT_EQ(large.body, std::to_string(kBytes));
  const long peak = child.memory_kb("VmHWM") - rest;
  std::printf("a %zu MiB byte argument: %ld MiB more at the peak\n", kBytes >> 20, peak >> 10);
  EXPECT_LT(peak, static_cast<long>(kBytes / 1024 * 3 / 2)) << "kB more at the peak";

  // 600,000 empty parts (30 MB) before the bytes: refused at the first part over what a
  // command takes, holding no more than the body.
  std::string empty_parts;
  for (int i = 0; i < 600'000; ++i) empty_parts += "--b0und4ry\r\nContent-Disposition: form-data; name=p\r\n\r\n\r\n";
  const long before = child.memory_kb("VmRSS");
  auto many = send_form(child, empty_parts, 1);
  EXPECT_EQ(many.status, 400) << child.output();
  EXPECT_THAT(many.body, testing::HasSubstr("more parts than a command takes"));
  EXPECT_LT(child.memory_kb("VmRSS") - before, 64 * 1024) << "kB more after the form";

  // A form larger than any command takes is refused from its head, its body unread.
  SlowClient huge(child.port);
  huge.send("POST /invoke/size HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) + "\r\n" +
            child.token_header() + "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
            std::to_string(std::uint64_t{400} * 1024 * 1024) + "\r\n\r\n");
  ASSERT_TRUE(huge.read_head(10s)) << huge.received;
  EXPECT_EQ(huge.status(), 413);
}

// A cheap call (echo) on a connection of its own every 0.1 s while it lives: the longest
// any of them waited for its answer. A call that gets none counts as the time it waited.
class CheapCalls {
 public:
  explicit CheapCalls(const ChildHost& child) : thread_([this, &child] { run(child); }) {}
  CheapCalls(const CheapCalls&) = delete;
  CheapCalls& operator=(const CheapCalls&) = delete;
  ~CheapCalls() { stop(); }

  // Stops the calls (after the one under way) and gives the longest wait.
  std::chrono::milliseconds stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }
  int calls() const { return calls_; }

 private:
  void run(const ChildHost& child) {
    const std::string request = "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) +
                                "\r\n" + child.token_header() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
    std::optional<SlowClient> client;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += 100ms;
      if (!client || client->closed) client.emplace(child.port);
      client->received.clear();
      const auto sent = std::chrono::steady_clock::now();
      client->send(request);
      const bool answered = client->read_head(60s) &&
                            client->read_until(client->received.find("\r\n\r\n") + 4 + 7, 60s);
      longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
      ++calls_;
      if (!answered || client->status() != 200) {
        ADD_FAILURE() << "a cheap call got no answer: " << client->received;
        client.reset();
      }
    }
  }

  std::atomic<bool> stop_ = false;
  std::chrono::milliseconds longest_{0};
  std::atomic<int> calls_ = 0;
  std::thread thread_;
};

// Sends `bytes` while the peer takes them, up to 3 s without progress; how many it took.
std::size_t push(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    if (poll(&writable, 1, 3000) <= 0) break;
    auto n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 20),
                    MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent;
}

std::string post_head(const ChildHost& child, const std::string& command, const std::string& type,
                      std::uint64_t length) {
  return "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) + "\r\n" +
         child.token_header() + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A form whose part "bytes" holds `size` zero bytes; with its Content-Type.
std::pair<std::string, std::string> zero_form(std::size_t size) {
  const std::string boundary = "b0und4ry";
  return {"--" + boundary + "\r\nContent-Disposition: form-data; name=\"bytes\"; filename=\"edit.webm\"\r\n\r\n" +
              std::string(size, '\0') + "\r\n--" + boundary + "--\r\n",
          "multipart/form-data; boundary=" + boundary};
}

// What became of a request: the answer's status and body, or how its connection ended.
struct Outcome {
  int status = 0;  // 0: no answer
  std::string body;
  bool closed = false;  // the host ended the connection (after the answer, if any)
  std::chrono::milliseconds time{0};  // from the head sent to the answer, or to the end with none
};

// Reads one answer (head and a body of its Content-Length) from `client`, started at `start`.
Outcome read_answer(SlowClient& client, std::chrono::steady_clock::time_point start, std::chrono::seconds limit) {
  Outcome out;
  if (client.read_head(limit)) {
    const auto split = client.received.find("\r\n\r\n") + 4;
    const auto at = client.received.find("Content-Length: ");
    const auto length = at < split ? std::stoul(client.received.substr(at + 16)) : 0;
    client.read_until(split + length, limit);
    out.status = client.status();
    out.body = client.received.substr(split);
  } else {
    out.closed = client.closed;
  }
  out.time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

// Bodies that would hold the host or keep their connection: each against a host of its own
// (so its peak memory is that case's), while a cheap call goes every 0.1 s. JSON bodies are
// refused from the head above the cap and by their nesting before a level is built, and
// parsed off the UI thread below it; a body that stops coming ends its connection after the
// stall time. No cheap call waits a second. The table is printed.
TEST(HostileClients, BodiesNeitherHoldTheLoopNorKeepTheirConnectionWhenTheyStop) {
  using framework::kMaxCallJsonBytes;
  const auto stall = framework::http::kBodyPace.stall;
  struct Case {
    const char* label;
    std::function<Outcome(const ChildHost&)> send;
    std::function<void(const Outcome&)> check;
  };
  const std::vector<Case> cases = {
      {"64 MiB of JSON",
       [](const ChildHost& child) {
         SlowClient client(child.port);
         const auto start = std::chrono::steady_clock::now();
         client.send(post_head(child, "echo", "application/json", std::uint64_t{64} << 20));
         auto out = read_answer(client, start, 30s);
         // The body now goes nowhere: the connection is closed with it unread.
         EXPECT_LT(push(client.fd, std::string(std::size_t{64} << 20, ' ')), std::size_t{64} << 20);
         return out;
       },
       [](const Outcome& out) {
         EXPECT_EQ(out.status, 413);
         EXPECT_THAT(out.body, testing::HasSubstr(std::to_string(kMaxCallJsonBytes)));
       }},
      {"4,000,000 levels of nesting",
       [](const ChildHost& child) {
         const std::string body = std::string(4'000'000, '[') + std::string(4'000'000, ']');
         SlowClient client(child.port);
         const auto start = std::chrono::steady_clock::now();
         client.send(post_head(child, "echo", "application/json", body.size()) + body);
         return read_answer(client, start, 60s);
       },
       [](const Outcome& out) {
         EXPECT_EQ(out.status, 400);
         EXPECT_THAT(out.body, testing::HasSubstr("nest at most 64 levels"));
       }},
      {"JSON at the cap (2 bytes a value)",
       [](const ChildHost& child) {
         // {"a":[0,0,...,0]} of exactly the cap: the most values a body may bring.
         std::string body = "{\"a\":[0";
         while (body.size() + 2 + 2 <= kMaxCallJsonBytes) body += ",0";
         body += std::string(kMaxCallJsonBytes - 2 - body.size(), ' ') + "]}";
         EXPECT_EQ(body.size(), kMaxCallJsonBytes);
         SlowClient client(child.port);
         const auto start = std::chrono::steady_clock::now();
         client.send(post_head(child, "count", "application/json", body.size()) + body);
         return read_answer(client, start, 60s);
       },
       [](const Outcome& out) {
         EXPECT_EQ(out.status, 200) << out.body;
         EXPECT_EQ(out.body, std::to_string((kMaxCallJsonBytes - 8) / 2));
       }},
      {"a form 64 MiB short of its length",
       [](const ChildHost& child) {
         const auto [form, type] = zero_form(1 << 20);
         SlowClient client(child.port);
         const auto start = std::chrono::steady_clock::now();
         client.send(post_head(child, "size", type, form.size() + (std::uint64_t{64} << 20)) + form);
         return read_answer(client, start, 120s);
       },
       [&](const Outcome& out) {
         EXPECT_EQ(out.status, 0) << out.body;
         EXPECT_TRUE(out.closed) << "the connection is kept for good";
         EXPECT_GE(out.time, stall) << "cut before the stall time";
       }},
      {"a form that sends past its length",
       [](const ChildHost& child) {
         const auto [form, type] = zero_form(1 << 20);
         SlowClient client(child.port);
         const auto start = std::chrono::steady_clock::now();
         client.send(post_head(child, "size", type, form.size()) + form + std::string(64 << 10, 'x'));
         auto out = read_answer(client, start, 60s);
         // What follows the body is the next request's head, which never ends.
         client.received.clear();
         client.read_until(std::numeric_limits<std::size_t>::max(), 120s);
         out.closed = client.closed;
         return out;
       },
       [](const Outcome& out) {
         EXPECT_EQ(out.status, 200);
         EXPECT_EQ(out.body, std::to_string(1 << 20));
         EXPECT_TRUE(out.closed) << "the connection is kept for good";
       }},
  };
  std::printf("%-36s %-22s %10s %18s %10s\n", "body", "answer", "time", "longest cheap call", "peak");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChildHost child({});
    CheapCalls cheap(child);
    const auto out = c.send(child);
    const auto longest = cheap.stop();
    const long peak = child.memory_kb("VmHWM");
    c.check(out);
    EXPECT_LT(longest, 1s) << "a cheap call waited that long";
    EXPECT_GT(cheap.calls(), 0);
    const auto answer = out.status ? std::to_string(out.status) + (out.closed ? ", then closed" : "")
                                   : std::string(out.closed ? "closed, no answer" : "no answer");
    std::printf("%-36s %-22s %8.1f s %15lld ms %6ld MiB\n", c.label, answer.c_str(), out.time.count() / 1000.0,
                static_cast<long long>(longest.count()), peak >> 10);
    if (HasFailure()) std::printf("%s\n", child.output().c_str());
  }
}

// A connection whose client left before the host took it is closed as one no process holds
// and logged so, not as another user's: a client that closed, and one that reset.
TEST(HostileClients, AClientGoneBeforeItsConnectionIsTakenIsLoggedAsGone) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ChildHost child({});
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    {
      // Connected while the host is stopped: waiting in its listen queue, then left.
      SlowClient client(child.port);
      if (reset) {
        const linger abort{1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    // Answered once the host has taken the queue: the left connection went before.
    EXPECT_EQ(echo_until_answered(child, 15s).status, 200) << child.output();
    const auto log = child.output();
    EXPECT_THAT(log, testing::HasSubstr("its client had already gone"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("not of the user's own processes")));
  }
}

TEST_F(HttpHostFixture, TheBridgeRejectsItsCallsWhenRefusedOrCutOff) {
  auto node = run_command({"node", "--version"});
  if (!node || !node->ok()) GTEST_SKIP() << "node is not installed";
  // node's own WebSocket (behind a flag in node 20) is the real peer when it has one.
  auto flagged = run_command({"node", "--experimental-websocket", "-e", "0"});
  std::vector<std::string> argv = {"node"};
  if (flagged && flagged->ok()) argv.push_back("--experimental-websocket");
  argv.insert(argv.end(), {BRIDGE_SOCKET_CHECK, std::to_string(host->port()), host->token()});
  // Under a second here; beside other suites on two busy cores, over 30 s.
  auto ran = run_command(argv, {.timeout = 120s});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
}

}  // namespace
}  // namespace orvex::test
