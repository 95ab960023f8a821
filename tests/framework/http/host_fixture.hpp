#pragma once
// A real App with an HttpHost on an ephemeral port, its UI loop on a background
// thread, driven from the test thread with the curl command-line tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/http/http_host.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace orvex::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last value wins
  std::string body;
  bool timed_out = false;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// curl -i with these arguments (the URL among them); the status, headers and body.
HttpResponse curl(const std::vector<std::string>& args, double max_seconds = 10);

// A raw HTTP client on 127.0.0.1 that reads only when told to.
struct SlowClient {
  explicit SlowClient(std::uint16_t port);
  ~SlowClient();
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  void send(const std::string& text);
  // Reads until `total` bytes in all have arrived (true), the peer closed or `limit` passed.
  bool read_until(std::size_t total, std::chrono::milliseconds limit);
  // Reads until the answer's head is in (true), the peer closed or `limit` passed.
  bool read_head(std::chrono::milliseconds limit);
  // The status of the answer read so far (0 when none).
  int status() const;

  int fd;
  std::string received;
  bool closed = false;  // the peer ended the connection (or it failed)
  int failure = 0;  // when it failed: the read's errno (ECONNRESET: reset, closed unread)
};

class HttpHostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ends the loop and joins the UI thread (TearDown does it too).
  void stop();

  std::string url(const std::string& path) const;
  std::string token_header() const;  // "X-Orvex-Token: <token>"
  std::string cookie() const;  // "orvex_token=<token>" for curl --cookie
  // curl with the token header added.
  HttpResponse get(const std::string& path, std::vector<std::string> extra = {});
  HttpResponse post(const std::string& path, const std::string& body, std::vector<std::string> extra = {});

  // The pages the windows are served from (tests/fixtures/ui).
  virtual std::span<const runtime::EmbeddedAsset> pages() const;
  // Whether the /test endpoints are served (on here).
  virtual bool test_endpoints() const { return true; }
  // Whether GET /test/invocations lists the command calls (off here).
  virtual bool invocation_log() const { return false; }

  // The commands of the test invoke handler: echo (args and window back), blob
  // (bytes 0..255), file_blob (the first "size" bytes, default kFileBlobSize, of an open
  // file, sent as read; byte i is i % 251), fail (an error), slow (answered 300 ms later from another thread),
  // throw (throws), exit_then_answer (ends the app, then answers 42 in the same turn).
  static constexpr std::size_t kFileBlobSize = (1 << 20) + 3;  // four chunks and a bit
  static bool handle(framework::App& app, framework::Invoke& call, std::vector<std::thread>& workers);

  TempDir temp{"orvex-http"};
  std::filesystem::path run_file;
  framework::UiLoop loop;
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  std::optional<framework::http::HttpHost> host;
  std::optional<framework::App> app;
  std::vector<std::thread> workers;
  std::thread ui;
};

}  // namespace orvex::test
