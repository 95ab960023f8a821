// The HTTP client and the two transfers against the test HTTPS server: what is sent, how
// each failure reads, the time-outs, and the download's bytes, digest and progress events.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "updater/transfer.hpp"
#include "updater/update_fixture.hpp"

namespace orvex::updater {
namespace {

using namespace std::chrono_literals;
using test::Route;

struct Transfer : test::UpdateFixture {
  std::unique_ptr<HttpGet> http = make_http_get({"OrvexUpdater/0.2.1", test::test_certificates().ca.string()});

  // A GET with short time-outs; the body's bytes, or the error.
  std::expected<std::string, std::string> get(const std::string& url, std::chrono::milliseconds receive = 1000ms) {
    std::string body;
    const auto parsed = parse_http_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    // Only the receive bound is under test here: the others hold a TLS handshake on a loaded machine.
    auto done = http->get(*parsed, {30s, 30s, 30s, receive}, [&](auto chunk, std::uint32_t) {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return std::expected<void, std::string>{};
    });
    if (!done) return std::unexpected(done.error());
    return body;
  }

  struct Download {
    std::expected<void, std::string> result;
    std::string file;
    std::string digest;
    std::uint64_t captured;
    std::array<std::uint8_t, 2> head;
  };
  Download download(const std::string& path) {
    const auto staged = dir / "staged";
    std::FILE* file = std::fopen(staged.c_str(), "wb");
    Sha256 digest;
    UpdateDownloadContext context{.digest = digest, .file = file, .app = *app, .version = "0.3.0"};
    auto result = download_update_to_file(*http, server.url(path), context);
    std::fclose(file);
    return {result, test::read_file(staged), digest.hex(), context.captured, context.head};
  }
};

TEST_F(Transfer, TheManifestRequestNamesTheUpdaterAndAsksForAFreshCopy) {
  server.route("/updates/latest.json", {.body = R"({"version":"0.2.1"})"});
  const auto body = fetch_update_manifest(*http, manifest_url(server.host()));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(std::string(body->begin(), body->end()), R"({"version":"0.2.1"})");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().front();
  EXPECT_TRUE(request.starts_with("GET /updates/latest.json HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("User-Agent: OrvexUpdater/0.2.1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos) << request;
}

TEST_F(Transfer, EachFailureHasItsText) {
  server.route("/missing", {.status = 404, .body = "gone"});
  server.route("/short", {.body = "0123456789", .content_length = 4096});
  server.route("/silent", {.body = "late", .delay_head = 4000ms});
  // Silent after its first bytes until the test ends (the server's stop ends the pause).
  server.route("/stalls", {.body = std::string(100000, 'x'), .stall_after = 40000, .stall = 600s});
  server.route("/to-http", {.status = 302, .location = "http://127.0.0.1:1/plain"});
  struct Case {
    std::string url;
    std::string error;
    std::chrono::milliseconds receive = 1000ms;
  };
  for (const auto& c : std::vector<Case>{
           {server.url("/missing"), "Update server returned HTTP 404"},
           {server.url("/short"), "Network interrupted while reading update"},
           {server.url("/silent"), "Update server did not respond"},
           // The receive bound also counts from the request to the first bytes, which a loaded
           // machine's server sent over a second late: 4 s, and only the stall outlasts them.
           {server.url("/stalls"), "Network interrupted while reading update", 4000ms},
           {server.url("/to-http"), "Update server returned HTTP 302"},
           {"https://127.0.0.1:1/closed-port", "Failed to reach update server"},
           {"https://user@localhost/x", "Failed to reach update server"},
           {"ftp://localhost/x", "Unsupported URL scheme: ftp://localhost/x"},
       }) {
    const auto got = get(c.url, c.receive);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
}

// A server that trickles its answer, each byte inside the receive time-out, is cut off at
// the transfer's overall limit, and one slower than the low-speed limit sooner.
TEST_F(Transfer, ATricklingServerEndsAtTheTransfersLimits) {
  server.route("/drip", {.body = std::string(4096, 'x'), .drip = 300ms});
  const auto parsed = parse_http_url(server.url("/drip"));
  ASSERT_TRUE(parsed);
  const auto sink = [](auto, std::uint32_t) { return std::expected<void, std::string>{}; };
  for (const auto& timeouts : {HttpTimeouts{1000ms, 1000ms, 1000ms, 1000ms, 1500ms},
                               HttpTimeouts{1000ms, 1000ms, 1000ms, 1000ms, 0ms, 100, 1s}}) {
    const auto got = http->get(*parsed, timeouts, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Network interrupted while reading update");
  }
}

// A manifest or an executable past its cap ends the transfer: at once when its length is
// announced, else as its bytes pass the cap; nothing past the cap is kept.
TEST_F(Transfer, BodiesPastTheirCapsAreRefused) {
  const std::string manifest_error = "Update manifest is larger than 64 KiB";
  server.route("/announced", {.body = std::string(1000, ' '), .content_length = 1500ull * 1024 * 1024});
  server.route("/unannounced", {.body = std::string(kMaxManifestBytes + 1, ' '), .omit_length = true});
  server.route("/at-cap", {.body = std::string(kMaxManifestBytes, ' ')});
  for (const auto* path : {"/announced", "/unannounced"}) {
    const auto body = fetch_update_manifest(*http, server.url(path));
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), manifest_error) << path;
  }
  const auto whole = fetch_update_manifest(*http, server.url("/at-cap"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), kMaxManifestBytes);

  server.route("/orvex", {.body = test::executable_bytes(200000), .omit_length = true});
  const auto staged = dir / "staged";
  std::FILE* file = std::fopen(staged.c_str(), "wb");
  Sha256 digest;
  UpdateDownloadContext context{.digest = digest, .file = file, .app = *app, .version = "0.3.0"};
  const auto got = download_update_to_file(*http, server.url("/orvex"), context, 100 * 1024);
  std::fclose(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Update is larger than 100 KiB");
  EXPECT_LE(std::filesystem::file_size(staged), 100u * 1024);
}

TEST_F(Transfer, AServerOutsideTheTrustedAuthoritiesIsNotReached) {
  server.route("/x", {.body = "secret"});
  http = make_http_get({"OrvexUpdater/0.2.1", ""});
  const auto got = get(server.url("/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to reach update server");
  EXPECT_TRUE(server.requests().empty());
}

// Each silence stays 2 s under the receive bound (room for a loaded machine's late
// wake-ups: beside other suites on two busy cores, 800 ms was not enough); the whole
// answer takes longer than the bound.
TEST_F(Transfer, ASlowButSteadyServerIsNotCutOff) {
  server.route("/slow", {.body = "0123456789", .delay_head = 2500ms, .stall_after = 5, .stall = 2500ms});
  const auto got = get(server.url("/slow"), 4500ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "0123456789");
}

TEST_F(Transfer, AKnownSizeReportsEachPercentOnceWhileTheFileAndDigestFollow) {
  const auto payload = test::executable_bytes(10 * 1024 * 1024);
  server.route("/orvex", {.body = payload});
  const auto got = download("/orvex");
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_TRUE(got.file == payload);
  EXPECT_EQ(got.digest, test::sha256_hex(payload));
  EXPECT_EQ(got.captured, 2u);
  const auto events = progress();
  ASSERT_EQ(events.size(), 89u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["stage"], "downloading");
    EXPECT_EQ(events[i]["title"], "Downloading Orvex v0.3.0…");
    EXPECT_EQ(events[i]["percent"], 4 + i);
  }
  EXPECT_EQ(events.back()["detail"], "10.00 / 10.00 MB");
  EXPECT_TRUE(app->emitted_events().front().payload.starts_with(
      R"({"stage":"downloading","title":"Downloading Orvex v0.3.0…","detail":"0.)"));
}

TEST_F(Transfer, AnUnknownSizeReportsOnceAtHalfway) {
  server.route("/orvex", {.body = test::executable_bytes(200000), .omit_length = true});
  const auto got = download("/orvex");
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(got.file.size(), 200000u);
  const auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["percent"], 50);
  EXPECT_TRUE(std::regex_match(events[0]["detail"].get<std::string>(), std::regex(R"(0\.\d\d MB downloaded)")))
      << events[0]["detail"];
}

TEST_F(Transfer, AOneByteBodyCapturesOneByte) {
  server.route("/orvex", {.body = "Z"});
  const auto got = download("/orvex");
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.captured, 1u);
  EXPECT_EQ(got.head, (std::array<std::uint8_t, 2>{'Z', 0}));
}

TEST(DownloadPercent, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(download_percent(0, 100), 4);
  EXPECT_EQ(download_percent(50, 100), 48);
  EXPECT_EQ(download_percent(100, 100), 92);
  EXPECT_EQ(download_percent(500, 100), 92);
  EXPECT_EQ(download_percent(std::numeric_limits<std::uint64_t>::max() / 2, 1u << 31), 92);
}

}  // namespace
}  // namespace orvex::updater
