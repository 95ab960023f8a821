// The http host's pages in headless Chromium: the token cookie the page gets is never
// sent to another server on the loopback address, whatever name it is reached by, nor is
// our own name (which keeps the cookie ours). Skipped when Chromium is missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/http/host_fixture.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/loopback_acceptor.hpp"

namespace orvex::test {

std::span<const runtime::EmbeddedAsset> probe_assets();

namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Another local server: records the head of every request and answers 404.
class Listener {
 public:
  Listener() { EXPECT_TRUE(acceptor_.listening()); }

  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  std::uint16_t port() const { return acceptor_.port(); }

 private:
  void answer(int client) {
    std::string head;
    char buffer[4096];
    pollfd readable{.fd = client, .events = POLLIN, .revents = 0};
    while (head.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, 2000) > 0) {
      auto n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    constexpr std::string_view answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
    std::lock_guard lock(mutex_);
    heads_.push_back(std::move(head));
  }

  std::mutex mutex_;
  std::vector<std::string> heads_;
  LoopbackAcceptor acceptor_{[this](int client) { answer(client); }};  // last: it stops first
};

class BrowserPage : public HttpHostFixture {
 protected:
  std::span<const runtime::EmbeddedAsset> pages() const override { return probe_assets(); }
};

TEST_F(BrowserPage, TheTokenCookieNeverReachesAnotherLocalServer) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  Listener other;
  TempDir profile{"orvex-http"};
  // Every name another local user could serve on: the loopback address, localhost, the
  // domain our name is under, and another label in it.
  const std::vector<std::string> names = {"127.0.0.1", "localhost", "orvex.localhost",
                                          std::string(32, 'b') + ".orvex.localhost"};
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
  // The address a user opens: the page on the host's own name, with the token.
  auto page = host->window_url("main");
  page.replace(page.find("/?token="), 8,
               "/probe.html?other=" + std::to_string(other.port()) + "&names=" + list + "&token=");
  auto ran = run_command({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                          "--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--no-proxy-server", "--user-data-dir=" + profile.path.string(),
                          "--dump-dom", page},
                         {.timeout = 180s});  // a launch alone took over a minute beside other suites on two busy cores
  ASSERT_TRUE(ran) << ran.error();
  // The page got its cookie (the probe is served only with it) and asked the other
  // server for every frame.
  EXPECT_NE(ran->out.find("probe"), std::string::npos) << ran->out << ran->err;
  auto asked_for_all = [&] {
    auto heads = other.heads();
    return std::ranges::all_of(names, [&](const auto& name) {
      return std::ranges::any_of(heads, [&](const auto& head) { return head.starts_with("GET /from-" + name + ".html"); });
    });
  };
  EXPECT_TRUE(eventually(asked_for_all, 30s, 20ms)) << other.heads().size();
  // (Chromium may ask again, or for a frame's icon: each request is checked.)
  auto heads = other.heads();
  const auto own_label = host->origin().substr(7, 32);
  for (const auto& head : heads) {
    EXPECT_EQ(head.find("orvex_token"), std::string::npos) << head;
    EXPECT_EQ(head.find(own_label), std::string::npos) << "our name leaked: " << head;
  }
}

}  // namespace
}  // namespace orvex::test
