/*
 * Runs the application and its HTTP host inside the test process and talks to them over loopback,
 * either through a curl child process or through a raw socket that the test reads at its own pace.
 * Setup builds the host, then the app on top of it, and starts the app on a separate thread that
 * goes on to run the event loop. The test body begins only after that thread has reported a
 * successful start. Invoked commands arrive in one handler, which answers at once, answers from a
 * worker thread or throws. Stopping ends the loop thread first and then joins the workers.
 */
#include "framework/http/host_fixture.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "support/command.hpp"

namespace orvex::test {

std::span<const runtime::EmbeddedAsset> fixture_assets();

namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "HTTP/1.1 200 OK\r\nName: value\r\n..." up to the blank line.
void parse_head(std::string_view head, HttpResponse& response) {
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give 200.
  // Without a space the status keeps its default.
  if (auto space = status_line.find(' '); space != std::string_view::npos)
    response.status = std::atoi(std::string(status_line.substr(space + 1, 3)).c_str());
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last header has no line break after it, because the caller cuts the head before the
    // blank line; it runs to the end of the text.
    auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Names are stored in lower case, so lookups must use lower case too. A repeated header keeps
    // only its last value.
    response.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
}

framework::WindowConfig window(std::string label) {
  framework::WindowConfig config;
  config.label = std::move(label);
  config.page = "index.html";
  return config;
}

}  // namespace

HttpResponse curl(const std::vector<std::string>& args, double max_seconds) {
  // -q has to come first for curl to skip the user's configuration file, and --noproxy keeps a
  // proxy set in the environment out of the way. -i puts the response head before the body in the
  // same output, which is split further down.
  std::vector<std::string> argv = {"curl", "-q", "-sS", "-i", "--noproxy", "*", "--max-time",
                                   std::to_string(max_seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The process gets five seconds more than curl itself: with max_seconds 2, curl gives up after
  // 2000 ms and the runner after 7000 ms. A slow response therefore normally ends as curl's exit
  // code 28 and not as a killed process.
  auto ran = run_command(argv, {.timeout = std::chrono::milliseconds(static_cast<int>(max_seconds * 1000) + 5000)});
  HttpResponse response;
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return response;
  }
  response.timed_out = ran->exit_code == 28;  // curl: operation timed out
  auto& out = ran->out;
  auto split = out.find("\r\n\r\n");
  parse_head(std::string_view(out).substr(0, split), response);
  if (split != std::string::npos) response.body = out.substr(split + 4);
  return response;
}

// While the test does not read, this small buffer fills and the remaining data backs up on the
// server's side. Close-on-exec keeps child processes such as curl from inheriting the socket and
// holding the connection open.
SlowClient::SlowClient(std::uint16_t port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int buffer = 32 * 1024;  // set before connecting, so the window never grows past it
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
}

SlowClient::~SlowClient() { close(fd); }

void SlowClient::send(const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error the expectation reports, where
  // SIGPIPE would end the test process.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

// The total counts from the start of the connection, not from this call. More than that may be
// received, and a connection closed after enough bytes still counts as success.
bool SlowClient::read_until(std::size_t total, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (received.size() < total && !closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // The remaining time is checked first because a negative timeout would make poll wait forever.
    // A timeout returns false but leaves the client open for another read.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    auto n = recv(fd, buffer, sizeof buffer, 0);
    // An orderly close gives 0 and leaves failure untouched, so a test can tell it from a reset.
    if (n < 0) failure = errno;
    if (n <= 0) closed = true;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  return received.size() >= total;
}

bool SlowClient::read_head(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.find("\r\n\r\n") == std::string::npos && !closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asking for one byte more than is held returns after the next chunk, whatever its size, and
    // the search runs again. Body bytes that came with the head stay in received.
    if (left.count() <= 0 || !read_until(received.size() + 1, left)) break;
  }
  return received.find("\r\n\r\n") != std::string::npos;
}

int SlowClient::status() const {
  // The prefix takes 9 characters and the code 3, hence 12. Zero means that no complete status has
  // arrived.
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::atoi(received.substr(9, 3).c_str());
}

void HttpHostFixture::SetUp() {
  run_file = temp.path / "run" / "http.json";
  host.emplace(framework::http::Options{.port = 0, .run_file = run_file, .control_socket = std::nullopt,
                                        .host_label = {}, .test_endpoints = test_endpoints(),
                                        .invocation_log = invocation_log()});
  framework::Context context;
  context.config.windows = {window("main"), window("overlay")};
  context.assets = runtime::AssetTable(pages());
  app.emplace(std::move(context), *host, loop, rt);
  app->on_invoke([this](framework::App& a, framework::Invoke& call) { return handle(a, call, workers); });
  // Carries the outcome of start() from the loop thread to this one, which blocks on it below.
  std::promise<std::expected<void, std::string>> started;
  auto result = started.get_future();
  ui = std::thread([&] {
    auto done = app->start();
    bool ok = done.has_value();
    started.set_value(std::move(done));
    if (!ok) return;
    loop.run();
    host->finish(std::chrono::seconds(2));  // as App::run does
  });
  auto done = result.get();
  ASSERT_TRUE(done) << done.error();
}

void HttpHostFixture::stop() {
  // Makes a second call harmless: a test may stop the host itself before TearDown does.
  if (!ui.joinable()) return;
  app->exit(0);
  ui.join();
  for (auto& worker : workers) worker.join();
  workers.clear();
}

void HttpHostFixture::TearDown() { stop(); }

std::span<const runtime::EmbeddedAsset> HttpHostFixture::pages() const { return fixture_assets(); }

std::string HttpHostFixture::url(const std::string& path) const { return host->origin() + path; }
std::string HttpHostFixture::token_header() const { return "X-Orvex-Token: " + host->token(); }
std::string HttpHostFixture::cookie() const { return "orvex_token=" + host->token(); }

HttpResponse HttpHostFixture::get(const std::string& path, std::vector<std::string> extra) {
  extra.insert(extra.end(), {"-H", token_header(), url(path)});
  return curl(extra);
}

HttpResponse HttpHostFixture::post(const std::string& path, const std::string& body, std::vector<std::string> extra) {
  // --data-binary makes this a POST and keeps line breaks in the body. curl takes a body beginning
  // with @ as the name of a file to send.
  extra.insert(extra.end(), {"-H", token_header(), "--data-binary", body, url(path)});
  return curl(extra);
}

// True means the command was recognised, even if its reply comes later from a worker.
bool HttpHostFixture::handle(framework::App& app, framework::Invoke& call, std::vector<std::thread>& workers) {
  if (call.command == "echo") {
    call.reply.ok({{"args", call.args}, {"window", call.window}});
  } else if (call.command == "blob") {
    // Holds every byte value once, including zero and bytes that are not valid UTF-8.
    framework::Bytes bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    call.reply.bytes(std::move(bytes));
  } else if (call.command == "file_blob") {
    const auto size = call.args.is_object() ? call.args.value("size", kFileBlobSize) : kFileBlobSize;
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, out of step with power-of-two blocks: byte 256 holds 5,
    // not 0, so a shifted or repeated block shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    runtime::UniqueFd file(memfd_create("file_blob", MFD_CLOEXEC));
    EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The descriptor is shared with the answer and closes when its last holder lets go.
    call.reply.answer(framework::FileBytes{std::make_shared<const runtime::UniqueFd>(std::move(file)), bytes.size()});
  } else if (call.command == "fail") {
    call.reply.error("it failed: \"quoted\"");
  } else if (call.command == "throw") {
    throw std::runtime_error("boom");
  } else if (call.command == "exit_then_answer") {
    app.exit(0);
    call.reply.ok(42);
  } else if (call.command == "from_thread") {
    // The reply moves into the thread and the arguments are copied, so nothing there refers to the
    // call after this function returns.
    workers.emplace_back([reply = std::move(call.reply), args = call.args]() mutable { reply.ok(args); });
  } else if (call.command == "emit_then_answer") {
    app.emit("before", call.args);
    call.reply.ok(call.args);
  } else if (call.command == "slow") {
    workers.emplace_back([reply = std::move(call.reply)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply.ok("late");
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace orvex::test
