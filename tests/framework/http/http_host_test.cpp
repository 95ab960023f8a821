// The http host driven with curl: who gets in, pages and the bridge, local files with
// ranges, /invoke, the /test endpoints, the WebSocket handshake and the run file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/http/host_fixture.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;

std::string port_text(const framework::http::HttpHost& host) { return std::to_string(host.port()); }

// Polls until `done` or about two seconds have passed.
template <class F>
bool eventually(F done) {
  // The qualified name is needed because the plain one finds this one-argument template first. The
  // third argument is the step between two looks, so a condition that turns true late costs about
  // 20 ms more at worst.
  return orvex::test::eventually(done, std::chrono::seconds(2), std::chrono::milliseconds(20));
}

// `size` bytes whose pattern does not line up with the server's 256 KiB chunks, written
// to `file`; the bytes are returned.
std::string write_pattern(const std::filesystem::path& file, std::size_t size) {
  std::string bytes(size, '\0');
  // 251 is prime, so the run of values shares no period with a power of two, and i / 65521 shifts
  // it by one more every 65521 bytes. Byte 0 is 0, while byte 262144, the start of the second
  // chunk, is (100 * 131 + 4) % 251 = 52. A chunk sent twice, skipped or swapped therefore shows
  // in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65521) % 251);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The file
  // is complete on disk before a caller asks the host for it.
  std::ofstream(file, std::ios::binary) << bytes;
  return bytes;
}

// "/asset/<file, percent-encoded>", as the pages build it with encodeURIComponent.
std::string asset_path(const std::filesystem::path& file) {
  // With no extra characters allowed, the slashes are escaped as well: "/tmp/a b" becomes
  // "%2Ftmp%2Fa%20b" and travels as one path segment. The string belongs to the caller and goes
  // back through g_free.
  gchar* escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);
  std::string path = std::string("/asset/") + escaped;
  g_free(escaped);
  return path;
}

// Host and test share one process, so this counts both ends of their connections. The directory
// iterator's own descriptor is in the count too, which cancels out when two counts are compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Past the cases about the token itself, each refused request carries the good token and is wrong
// in one respect, so its 403 can only come from that. The requests after the loop pair with them
// and show that the checks do not simply refuse everything.
TEST_F(HttpHostFixture, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
  const auto good = token_header();
  const auto wrong = std::string(64, '0');
  const auto port = port_text(*host);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // A Host given with -H replaces the one curl takes from the URL. The connection still reaches
  // the host under test and only the claimed name differs. The shortened token guards against a
  // comparison that stops at the end of the shorter text.
  const std::vector<Case> refused = {
      {"no token, no cookie", {url("/test/windows")}},
      {"no token on a page", {url("/w/main/")}},
      {"wrong token header", {"-H", "X-Orvex-Token: " + wrong, url("/test/windows")}},
      {"a prefix of the token", {"-H", good.substr(0, good.size() - 1), url("/test/windows")}},
      {"wrong cookie", {"--cookie", "orvex_token=" + wrong, url("/w/main/")}},
      {"wrong page token", {url("/w/main/?token=" + wrong)}},
      {"?token= off a page", {url("/test/windows?token=" + host->token())}},
      {"foreign Host", {"-H", good, "-H", "Host: evil.example:" + port, url("/test/windows")}},
      {"our name, other port", {"-H", good, "-H", "Host: localhost:1", url("/test/windows")}},
      {"the bare domain", {"-H", good, "-H", "Host: orvex.localhost:" + port, url("/test/windows")}},
      {"another label", {"-H", good, "-H", "Host: " + std::string(32, 'a') + ".orvex.localhost:" + port, url("/test/windows")}},
      {"Origin of the bare domain", {"-H", good, "-H", "Origin: http://orvex.localhost:" + port, url("/test/windows")}},
      {"foreign Origin", {"-H", good, "-H", "Origin: http://evil.example", url("/test/windows")}},
      {"Origin of another port", {"-H", good, "-H", "Origin: http://127.0.0.1:1", url("/test/windows")}},
      {"cross-site fetch", {"-H", good, "-H", "Sec-Fetch-Site: same-site", url("/test/windows")}},
      {"foreign Origin on /invoke", {"-H", good, "-H", "Origin: null", "--data-binary", "{}", url("/invoke/echo")}},
  };
  for (const auto& c : refused) {
    auto response = curl(c.args);
    EXPECT_EQ(response.status, 403) << c.what;
    // A refusal must not give the token away either. This matters most for a request that had the
    // right token in its query, where an error text quoting the URL would repeat it.
    EXPECT_THAT(response.body, Not(HasSubstr(host->token()))) << c.what;
  }
  // The same requests done right: 127.0.0.1 names us too, plain localhost does not.
  EXPECT_EQ(get("/test/windows", {"-H", "Host: 127.0.0.1:" + port}).status, 200);
  // Token and port are right here, so the name alone decides. Other local servers are reached as
  // localhost too, and a browser does not separate cookies by port.
  EXPECT_EQ(get("/test/windows", {"-H", "Host: localhost:" + port}).status, 403);
  EXPECT_EQ(curl({"--cookie", cookie(), url("/test/windows")}).status, 200);
  EXPECT_EQ(post("/invoke/echo", "{}", {"-H", "Origin: http://127.0.0.1:" + port}).status, 200);
}

// Follows a browser's first visit step by step: the token in the URL, the redirect with the
// cookie, then the page fetched with the cookie alone. Each answer is looked at by itself, so a
// redirect shows as 303 and not as the page behind it.
TEST_F(HttpHostFixture, PageLoadTradesTheTokenForACookieAndGetsTheBridge) {
  auto login = curl({url("/w/main/?token=" + host->token() + "&tab=2")});
  EXPECT_EQ(login.status, 303);
  // Only the token is taken out of the query and the other parameters stay, so the page sees its
  // own "tab=2" while the address it ends up on no longer holds the secret.
  EXPECT_EQ(login.header("location"), "/w/main/?tab=2");
  // Compared whole because what is absent counts as well: without a Domain attribute the cookie
  // goes back to exactly the name that set it. HttpOnly keeps it from scripts, and SameSite=Strict
  // from requests that other sites start.
  EXPECT_EQ(login.header("set-cookie"), "orvex_token=" + host->token() + "; Path=/; HttpOnly; SameSite=Strict");

  // On 127.0.0.1 the token goes on to our own name, and no cookie is set for 127.0.0.1.
  const auto numeric = "http://127.0.0.1:" + port_text(*host);
  auto elsewhere = curl({numeric + "/w/main/?token=" + host->token() + "&tab=2"});
  EXPECT_EQ(elsewhere.status, 303);
  // The token has to stay in this redirect. A cookie can be set only by the name it is for, so the
  // trade happens on the next request, the one to our own name.
  EXPECT_EQ(elsewhere.header("location"), host->origin() + "/w/main/?token=" + host->token() + "&tab=2");
  EXPECT_EQ(elsewhere.header("set-cookie"), "");
  EXPECT_THAT(host->window_url("main"), StartsWith(host->origin() + "/w/main/?token="));
  EXPECT_THAT(host->origin(), MatchesRegex("http://[0-9a-f]{32}\\.orvex\\.localhost:" + port_text(*host)));

  // From here the cookie is the only credential, as it is for a page load after the redirect.
  auto page = curl({"--cookie", cookie(), url("/w/main/")});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("content-type"), StartsWith("text/html"));
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // The host's own script lines carry the nonce that the page's policy allows.
  const auto nonce_at = page.body.find("<head><script nonce=\"");
  ASSERT_NE(nonce_at, std::string::npos) << page.body;
  // 21 is the length of the text searched for above, up to and including the opening quote, so the
  // nonce runs from there to the next quote. The value is read from the page instead of being
  // fixed here.
  const auto nonce = page.body.substr(nonce_at + 21, page.body.find('"', nonce_at + 21) - nonce_at - 21);
  // The order matters: the window's name and transport are set by an inline script ahead of the
  // bridge's tag, and both stand directly after <head>, so they run before any script of the page
  // itself.
  EXPECT_THAT(page.body, HasSubstr("<head><script nonce=\"" + nonce + "\">window.__ORVEX_WINDOW__=\"main\";"
                                   "window.__ORVEX_TRANSPORT__=\"websocket\";"
                                   "window.__ORVEX_HOSTED__=Object.freeze({\"key\":\"\",\"url\":\"\"});</script>"
                                   "<script nonce=\"" + nonce + "\" src=\"/__orvex/bridge.js\"></script>"));
  // The policy must name the very nonce found in the body. With a different one the browser would
  // refuse the inline script and the page would have no window name.
  EXPECT_THAT(page.header("content-security-policy"), HasSubstr("script-src 'self' 'nonce-" + nonce + "'"));
  EXPECT_EQ(page.header("cross-origin-resource-policy"), "same-origin");
  // Each window's page names its own window; other files come unchanged.
  EXPECT_THAT(get("/w/overlay/index.html").body, HasSubstr("__ORVEX_WINDOW__=\"overlay\""));
  // Only HTML gets the script lines. A style sheet with them in front would no longer be the file
  // the page asked for.
  auto css = get("/w/main/page.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_THAT(css.header("content-type"), StartsWith("text/css"));
  EXPECT_THAT(css.body, Not(HasSubstr("script")));

  auto bridge = get("/__orvex/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_THAT(bridge.header("content-type"), StartsWith("text/javascript"));
  EXPECT_THAT(bridge.body, HasSubstr("__ORVEX__"));
}

TEST_F(HttpHostFixture, MissingPagesAndWindowsAreNotFound) {
  // One path for each way to miss: a file that a known window does not have, an unknown window
  // without and with a file name, and a path outside the routes. get() sends the token, so these
  // are 404 and not 403.
  for (const char* path : {"/w/main/missing.html", "/w/nope/", "/w/nope/index.html", "/elsewhere"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_THAT(response.body, HasSubstr("not found")) << path;
  }
  // From "/w/main" a browser resolves "page.css" to "/w/page.css", which drops the window. From
  // "/w/main/" it becomes "/w/main/page.css".
  EXPECT_EQ(get("/w/main").status, 303);  // to "/w/main/", so relative links work
}

TEST_F(HttpHostFixture, LocalFilesAreServedWithByteRanges) {
  // The space and the percent sign test the decoding: the name travels as "clip%20100%25.mp4". A
  // host that decoded it twice, or not at all, would look for another file.
  auto file = temp.path / "clip 100%.mp4";
  std::string bytes;
  // 7 is odd, so 256 steps run through every byte value, zero and line ends among them.
  // Neighbouring bytes differ, so a range that is off by one fails the comparison.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 % 256);
  std::ofstream(file, std::ios::binary) << bytes;
  gchar* escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);  // as encodeURIComponent does
  const std::string path = std::string("/asset/") + escaped;
  g_free(escaped);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t first, count;
  };
  // Both ends of a range are inclusive and the last byte is 999. "-5" starts at 1000 - 5 = 995, an
  // end past the file is cut to 999, and a suffix longer than the file gives all of it, still as
  // 206. "1000-" starts one past the end and "-0" asks for nothing, so both get 416 with the size.
  const std::vector<Case> cases = {
      {"", 200, "", 0, 1000},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=5-5000", 206, "bytes 5-999/1000", 5, 995},
      {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    // The case without a range sends no Range header at all, which is not the same as sending an
    // empty one.
    if (!c.range.empty()) extra = {"-H", "Range: " + c.range};
    auto response = get(path, extra);
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(response.header("accept-ranges"), "bytes") << c.range;
    // A 416 carries no part of the file, so only its status and headers are checked.
    if (c.status == 416) continue;
    EXPECT_EQ(response.body, bytes.substr(c.first, c.count)) << c.range;
    EXPECT_EQ(response.header("content-type"), "video/mp4") << c.range;
  }
  // -I sends HEAD. The length must be that of the part asked for, 10, though no byte of it
  // follows.
  auto head = get(path, {"-I", "-H", "Range: bytes=10-19"});  // players ask for the size first
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");
  // The second path is the temporary directory itself: it exists but is no file to serve, and must
  // look just like a missing one.
  for (const auto& missing : {temp.path / "none.mp4", temp.path}) {
    gchar* name = g_uri_escape_string(missing.c_str(), nullptr, FALSE);
    EXPECT_EQ(get(std::string("/asset/") + name).status, 404) << missing;
    g_free(name);
  }
  EXPECT_EQ(get("/asset/relative.mp4").status, 404);
}

TEST_F(HttpHostFixture, LargeFilesGoOutWholeAndInRangesAcrossChunks) {
  // 3 MiB are twelve chunks of 262144 bytes, and the 1234 bytes after them make a short last one,
  // so the end of the file does not fall on a chunk end.
  const std::size_t size = 3 * 1024 * 1024 + 1234;
  const auto file = temp.path / "big.mp4";
  const auto bytes = write_pattern(file, size);
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::size_t first, count;
  };
  // 262000 lies 144 bytes before the first chunk end and 2900000 lies past the eleventh, 2883584,
  // so that range crosses eleven of them. The last case runs from 2 * 262144 to 3 * 262144 - 1,
  // where an off-by-one at either end would touch a neighbouring chunk.
  const std::vector<Case> cases = {
      {{}, 200, 0, size},
      {{"-H", "Range: bytes=262000-2900000"}, 206, 262000, 2900000 - 262000 + 1},  // over several chunk ends
      {{"-H", "Range: bytes=-300000"}, 206, size - 300000, 300000},
      {{"-H", "Range: bytes=524288-786431"}, 206, 524288, 262144},  // exactly one chunk, at a chunk end
  };
  for (const auto& c : cases) {
    auto response = get(asset_path(file), c.extra);
    const auto what = c.extra.empty() ? "whole" : c.extra[1];
    EXPECT_EQ(response.status, c.status) << what;
    EXPECT_EQ(response.header("content-length"), std::to_string(c.count)) << what;
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a failure prints two sizes and not
    // megabytes of bytes.
    EXPECT_TRUE(response.body == bytes.substr(c.first, c.count))
        << what << ": " << response.body.size() << " bytes, " << c.count << " expected";
  }
  auto head = get(asset_path(file), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpHostFixture, AFileTruncatedWhileServedEndsOnlyThatAnswer) {
  const auto file = temp.path / "rewritten.mp4";
  // 32 MiB is meant to be far more than the socket buffers on both sides take in, so that most of
  // the file is still unsent when the client stops reading.
  const auto bytes = write_pattern(file, 32 * 1024 * 1024);
  // A player that stops reading, as a paused one does; its small receive buffer keeps the
  // kernel from taking the file off the server's hands, so the server is mid-file.
  SlowClient player(host->port());
  player.send("GET " + asset_path(file) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n" +
              token_header() + "\r\n\r\n");
  // Half a MiB has arrived, so the head and its Content-Length are out and the host can no longer
  // turn the answer into an error. The client then reads nothing while the file is cut.
  ASSERT_TRUE(player.read_until(512 * 1024, std::chrono::seconds(5)));
  std::filesystem::resize_file(file, 1000);
  // Read on as fast as it comes: the answer must end, short, with the connection closed.
  EXPECT_FALSE(player.read_until(bytes.size() + 4096, std::chrono::seconds(10)));
  EXPECT_TRUE(player.closed) << "still open after " << player.received.size() << " bytes";
  auto split = player.received.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  auto head = player.received.substr(0, split);
  auto body = player.received.substr(split + 4);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(bytes.size())));
  // The head promised the full length, so a body that is shorter can be signalled only by closing
  // the connection. Bytes made up to fill the length would fail here or in the comparison with the
  // file's start.
  EXPECT_LT(body.size(), bytes.size());
  EXPECT_TRUE(body == bytes.substr(0, body.size())) << "what arrived is not the start of the file";
  // The host lives on and serves the file as it is now.
  auto again = get(asset_path(file));
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == bytes.substr(0, 1000));
}

TEST_F(HttpHostFixture, ServingFilesLeavesNoDescriptorsOpen) {
  const auto file = temp.path / "clip.mp4";
  write_pattern(file, 2 * 1024 * 1024);
  const auto path = asset_path(file);
  // Taken after the file is written and before the first request. The check at the end allows two
  // descriptors more than this, for what happens to be open at that moment. One lost per request
  // would leave fifty, and one lost by a single kind of request still ten.
  const auto before = open_descriptors();
  struct Request {
    std::vector<std::string> extra;
    double max_seconds = 10;
  };
  // The ways an answer can end: whole, in part, head only, refused for its range, and dropped by
  // the client. At 100k a second, 0.2 seconds bring only a small part of the 2 MiB, so the last
  // one leaves while the host still has the file open.
  const std::vector<Request> requests = {
      {{}},
      {{"-H", "Range: bytes=100-400000"}},
      {{"-I"}},
      {{"-H", "Range: bytes=9999999-"}},  // 416
      {{"--limit-rate", "100k"}, 0.2},  // gives up in the middle
  };
  // Clients that keep their connection alive and then close it while idle: the server
  // must not keep a descriptor for each of them.
  for (int i = 0; i < 50; ++i) {
    // Fifty rounds over five kinds, so each kind runs ten times.
    const auto& request = requests[i % requests.size()];
    auto extra = request.extra;
    // Built by hand because get() has no parameter for the time limit, which the request that
    // gives up needs.
    extra.insert(extra.end(), {"-H", token_header(), url(path)});
    curl(extra, request.max_seconds);
  }
  // The server notices closed connections on its own time.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 2; }))
      << open_descriptors() << " open, " << before << " before";
}

TEST_F(HttpHostFixture, InvokeAnswersJsonBytesAndErrors) {
  auto unknown = post("/invoke/nope", "");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Command nope not found");
  EXPECT_THAT(unknown.header("content-type"), StartsWith("text/plain"));

  auto echo = post("/invoke/echo?window=overlay", R"({"n":1,"s":"x"})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(echo.body), json::parse(R"({"args":{"n":1,"s":"x"},"window":"overlay"})"));
  // An empty body counts as no arguments, "{}", and a call that names no window is taken as coming
  // from "main".
  EXPECT_EQ(json::parse(post("/invoke/echo", "").body), json::parse(R"({"args":{},"window":"main"})"));

  auto blob = post("/invoke/blob", "{}");
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.header("content-type"), "application/octet-stream");
  ASSERT_EQ(blob.body.size(), 256u);
  // char may be signed, so without the cast the bytes from 128 on would compare as negative
  // numbers.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(blob.body[i]), i);
  // A file's bytes, sent as they are read.
  auto file = post("/invoke/file_blob", "{}");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "application/octet-stream");
  EXPECT_EQ(file.header("content-length"), std::to_string(kFileBlobSize));
  // An ASSERT, since the loop below indexes the body up to this size. The loop then stops at the
  // first wrong byte and does not report a million of them.
  ASSERT_EQ(file.body.size(), kFileBlobSize);
  for (std::size_t i = 0; i < kFileBlobSize; ++i)
    if (static_cast<unsigned char>(file.body[i]) != i % 251) FAIL() << "byte " << i;

  auto failed = post("/invoke/fail", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "it failed: \"quoted\"");

  // The first is broken JSON; the other two are valid JSON but not an object, and arguments need
  // names.
  for (const char* bad : {"{", "[1]", "\"text\""}) EXPECT_EQ(post("/invoke/echo", bad).status, 400) << bad;
  EXPECT_EQ(get("/invoke/echo").status, 405);
}

// A page's bridge names its call: every answer is then 200, a value or an error framed as on
// its socket, bytes as they are.
TEST_F(HttpHostFixture, InvokeWithACallIdFramesValuesAndErrorsAndSendsBytesAsTheyAre) {
  // `body` is read in two ways: the two binary answers are compared byte for byte, the others as
  // parsed JSON, where spacing and key order do not count. For a status other than 200 it is not
  // looked at.
  struct Case {
    const char* label;
    std::string path;
    int status;
    std::string body;  // JSON, compared as JSON; or the exact bytes of a binary answer
  };
  // Bytes come as they are, with no head: the caller knows its call.
  std::string blob;
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<char>(i));
  std::string file_bytes;
  for (std::size_t i = 0; i < kFileBlobSize; ++i) file_bytes.push_back(static_cast<char>(i % 251));
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a JavaScript number is exact, so
  // a page can match the id it gets back. One more is refused, as are a sign and an empty id. In
  // the second case the id is found behind another parameter.
  const std::vector<Case> cases = {
      {"a value", "/invoke/echo?call=7", 200, R"({"id":7,"ok":{"args":{"n":1},"window":"main"}})"},
      {"a failure", "/invoke/fail?window=main&call=8", 200, R"({"id":8,"err":"it failed: \"quoted\""})"},
      {"an unknown command", "/invoke/nope?call=9007199254740991", 200,
       R"({"id":9007199254740991,"err":"Command nope not found"})"},
      {"bytes", "/invoke/blob?call=9", 200, blob},
      {"a file's bytes", "/invoke/file_blob?call=266", 200, file_bytes},
      {"an id too large", "/invoke/echo?call=9007199254740992", 400, ""},
      {"an id that is no number", "/invoke/echo?call=-1", 400, ""},
      {"an empty id", "/invoke/echo?call=", 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = post(c.path, R"({"n":1})");
    EXPECT_EQ(answer.status, c.status) << c.label;
    // A call without a usable id cannot be framed, so it gets a plain 400 and the head and body
    // checks below do not apply.
    if (c.status != 200) continue;
    if (c.body == blob || c.body == file_bytes) {
      EXPECT_EQ(answer.header("content-type"), "application/octet-stream") << c.label;
      EXPECT_TRUE(answer.body == c.body) << c.label << ": " << answer.body.size() << " bytes";
    } else {
      EXPECT_EQ(json::parse(answer.body), json::parse(c.body)) << c.label;
    }
  }
}

TEST_F(HttpHostFixture, InvokeTakesBytesAsFormPartsOnly) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const auto file = temp.path / "render.webm";
  std::ofstream(file, std::ios::binary) << bytes;
  // Each -F becomes one part of a multipart form: "name=value" sends the text itself and
  // "name=@path" the contents of that file. The part's name is the name of the argument.
  auto as_form = [&](std::vector<std::string> parts) {
    std::vector<std::string> args{"-H", token_header()};
    for (auto& part : parts) args.insert(args.end(), {"-F", part});
    args.push_back(url("/invoke/echo"));
    return curl(args);
  };
  auto form = as_form({R"(args={"projectName":"a, b"})", "bytes=@" + file.string()});
  ASSERT_EQ(form.status, 200) << form.body;
  auto echoed = json::parse(form.body)["args"];
  EXPECT_EQ(echoed["projectName"], "a, b");
  // The echo comes back as JSON, where the library writes a binary value as an object whose
  // "bytes" member is a list of numbers. Hence the name twice: first the argument, then that
  // member.
  EXPECT_EQ(echoed["bytes"]["bytes"].get<std::vector<int>>().size(), bytes.size());
  // The last byte is 69999 * 7 % 256 = 9. With the size above it shows that the end of the file
  // arrived in its place.
  EXPECT_EQ(echoed["bytes"]["bytes"][69999], 69999 * 7 % 256);
  // Bytes alone, without JSON arguments.
  EXPECT_EQ(json::parse(as_form({"bytes=@" + file.string()}).body)["args"]["bytes"]["bytes"].size(), bytes.size());
  // The name is in the JSON and in a part. Neither wins silently; the call is refused with a text
  // that names the argument.
  EXPECT_EQ(as_form({R"(args={"bytes":1})", "bytes=@" + file.string()}).body, "the argument bytes is given twice");
  EXPECT_EQ(as_form({"args={", "bytes=@" + file.string()}).status, 400);
  // A JSON array of numbers stays an array: bytes come as a form's parts only.
  auto array = post("/invoke/echo", R"({"bytes":[0,7,14,255]})");
  EXPECT_EQ(json::parse(array.body)["args"]["bytes"], json::parse("[0,7,14,255]"));
}

class WithInvocationLog : public HttpHostFixture {
 protected:
  bool invocation_log() const override { return true; }
};

// Two calls with an argument of the same name: one as a form part, logged as a number, and one as
// a JSON list, logged as it came. The kind of value decides, not the name.
TEST_F(WithInvocationLog, TheLogKeepsAByteArgumentAsItsLength) {
  const auto file = temp.path / "render.webm";
  std::ofstream(file, std::ios::binary) << std::string(70000, '\x7f');
  auto form = curl({"-H", token_header(), "-F", R"(args={"projectName":"a"})", "-F", "bytes=@" + file.string(),
                    url("/invoke/echo")});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(json::parse(form.body)["args"]["bytes"]["bytes"].size(), 70000u) << "the command still gets the bytes";
  EXPECT_EQ(post("/invoke/echo", R"({"bytes":[1,2,3],"list":[1,"x"]})").status, 200);
  auto log = json::parse(get("/test/invocations").body);
  // Exactly the two commands, in the order they were called. Reading the log is no command and
  // adds no entry.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  // Compared whole but shown short: a log that kept the bytes would print 70,000 numbers.
  EXPECT_TRUE(log[0]["args"] == json::parse(R"({"projectName":"a","bytes":70000})")) << log[0]["args"].dump().substr(0, 120);
  EXPECT_TRUE(log[1]["args"] == json::parse(R"({"bytes":[1,2,3],"list":[1,"x"]})")) << log[1]["args"].dump().substr(0, 120);
}

TEST_F(HttpHostFixture, AThrowingCommandAnswers400AndTheServerLivesOn) {
  // The second round throws again after a command that worked, so a host that survives just one
  // exception fails here.
  for (int round = 0; round < 2; ++round) {
    auto thrown = post("/invoke/throw", "{}");
    EXPECT_EQ(thrown.status, 400);
    EXPECT_EQ(thrown.body, "command throw failed: boom");
    EXPECT_EQ(post("/invoke/echo", "{}").status, 200);
  }
}

// The command ends the app before it answers, so the answer is still to be written when the loop
// is told to stop. Without a last chance to send it, curl would see the connection close with no
// status.
TEST_F(HttpHostFixture, AnAnswerGivenInTheTurnThatEndsTheAppStillArrives) {
  auto answer = post("/invoke/exit_then_answer", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "42");
  // The join returns only when the loop has ended, so a command that answered without ending the
  // app would leave the test hanging here.
  ui.join();  // the app did end
}

TEST_F(HttpHostFixture, SlowAnswersFromAnotherThreadArriveAndAGoneClientIsHarmless) {
  auto slow = post("/invoke/slow", "{}");
  EXPECT_EQ(slow.status, 200);
  // The answer is a JSON string, so its quotes are part of the body.
  EXPECT_EQ(slow.body, "\"late\"");
  // This client gives up before the answer; the answer then has nowhere to go.
  auto gave_up = curl({"-H", token_header(), "--data-binary", "{}", url("/invoke/slow")}, 0.1);
  EXPECT_TRUE(gave_up.timed_out);
  // About 100 + 400 ms have then passed since the call, more than the 300 ms of the command. The
  // late answer has met its missing client before the next request asks whether the host still
  // works.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(post("/invoke/echo", "{}").status, 200);
}

TEST_F(HttpHostFixture, TestEndpointsListWindowsCloseThemAndListEvents) {
  auto windows = json::parse(get("/test/windows").body);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["label"], "main");
  // The listed address is the complete one with the token, so a tool can open the window from it
  // directly.
  EXPECT_EQ(windows[0]["url"], host->window_url("main"));
  EXPECT_THAT(windows[0]["url"].get<std::string>(), HasSubstr("?token=" + host->token()));
  for (const char* key : {"visible", "focused", "minimized", "maximized"}) EXPECT_TRUE(windows[0][key].is_boolean());
  EXPECT_EQ(windows[0]["config"]["page"], "index.html");

  // emit has no target and is listed with null; emit_to names its window. The list is compared
  // whole, so it also fixes the order and shows that nothing else was recorded.
  app->emit("tick", {{"n", 1}});
  app->emit_to("overlay", "ping", nullptr);
  auto events = json::parse(get("/test/events").body);
  EXPECT_EQ(events, json::parse(R"([{"event":"tick","target":null,"payload":{"n":1}},
                                    {"event":"ping","target":"overlay","payload":null}])"));

  auto closed = post("/test/windows/overlay/close", "");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, "null");
  // The answer to the close may come before the window has left the list, so the list is asked
  // until one remains. Only after that is the page's 404 certain.
  EXPECT_TRUE(eventually([&] { return json::parse(get("/test/windows").body).size() == 1; }));
  EXPECT_EQ(get("/w/overlay/").status, 404);
  EXPECT_EQ(post("/test/windows/nope/close", "").status, 404);
  EXPECT_EQ(get("/test/windows/main/close").status, 405);
}

// A host run without the test switch: the tool endpoints are not there at all.
class WithoutTestSwitch : public HttpHostFixture {
 protected:
  bool test_endpoints() const override { return false; }
};

// The token is right here, so 404 and not 403 is expected: with the switch off, these paths look
// like any unknown one. The event is sent first so that there would be something to show, and the
// call at the end proves that commands do not depend on the switch.
TEST_F(WithoutTestSwitch, TheTestEndpointsAreNotServed) {
  app->emit("tick", {{"n", 1}});
  for (const char* path : {"/test/windows", "/test/events", "/test/invocations"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_THAT(response.body, Not(HasSubstr("tick"))) << path;
  }
  EXPECT_EQ(post("/test/windows/overlay/close", "").status, 404);
  // The status alone would not tell whether the close was carried out before the 404 was given, so
  // the app itself is asked for the window.
  EXPECT_TRUE(app->window_state("overlay").has_value()) << "the window was not closed";
  EXPECT_EQ(post("/invoke/echo", "{}").status, 200);
}

// Puts the handshake headers in front of the case's own arguments. The key is fixed, so the accept
// header that follows from it is one known text for all cases.
std::vector<std::string> upgrade(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                   "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST_F(HttpHostFixture, WebSocketUpgradeOnlyForOurOriginHostAndToken) {
  const auto port = port_text(*host);
  const auto own = "Origin: " + host->origin();
  const auto ws = url("/ws?window=main");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // Unlike a plain request, an upgrade must carry an Origin. A browser lets any page open a
  // WebSocket to any address, and the Origin header is what tells whose page it is. The unknown
  // window passes these checks and fails with 404 instead.
  const std::vector<Case> cases = {
      {"own origin", upgrade({"--cookie", cookie(), "-H", own, ws}), 101},
      {"127.0.0.1 origin", upgrade({"--cookie", cookie(), "-H", "Origin: http://127.0.0.1:" + port, ws}), 101},
      {"localhost origin", upgrade({"--cookie", cookie(), "-H", "Origin: http://localhost:" + port, ws}), 403},
      {"foreign origin", upgrade({"--cookie", cookie(), "-H", "Origin: http://evil.example", ws}), 403},
      {"no origin", upgrade({"--cookie", cookie(), ws}), 403},
      {"foreign Host", upgrade({"--cookie", cookie(), "-H", own, "-H", "Host: evil.example:" + port, ws}), 403},
      {"no token", upgrade({"-H", own, ws}), 403},
      {"no such window", upgrade({"--cookie", cookie(), "-H", own, url("/ws?window=nope")}), 404},
      {"own origin asking for compression",
       upgrade({"--cookie", cookie(), "-H", own, "-H", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits", ws}),
       101},
  };
  for (const auto& c : cases) {
    // The status is still read from what came before the limit. Each case that gets its 101 costs
    // the full two seconds.
    auto response = curl(c.args, 2);  // after a 101 curl waits until the time-out
    EXPECT_EQ(response.status, c.status) << c.what;
    if (c.status == 101) {
      // The accept value follows from the key alone, by the rule of the WebSocket standard. This
      // pair is the standard's own example.
      EXPECT_EQ(response.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      // Messages travel uncompressed: pages send rendered files as base64 text, which
      // compression only slows down on this machine's own connection.
      EXPECT_EQ(response.header("sec-websocket-extensions"), "") << c.what;
    }
  }
}

TEST_F(HttpHostFixture, RequestHeadsAreRefusedAtOnceWithTheBodyUnread) {
  const auto port = port_text(*host);
  // Builds a complete head, closed by the empty line, with a correct Host line. A case that adds
  // another one therefore sends two.
  const auto head = [&](std::string request_line, std::string headers) {
    return request_line + "\r\nHost: 127.0.0.1:" + port + "\r\n" + headers + "\r\n";
  };
  const auto token = token_header() + "\r\n";
  // 1024 * 1024 * 1024 bytes, none of which is ever sent.
  const std::string gib = "Content-Length: 1073741824\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // Several cases announce the same 1 GiB and differ in the rest, which shows the order of the
  // checks: a missing token, an unknown path and a wrong method are each reported ahead of the
  // size. A chunked body has no announced length, so it is refused like one too large. A second
  // Host line is refused even if it repeats the first.
  const std::vector<Case> cases = {
      {"1 GiB announced", head("POST /invoke/echo HTTP/1.1", token + gib), 413},
      {"a chunked body", head("POST /invoke/echo HTTP/1.1", token + "Transfer-Encoding: chunked\r\n"), 413},
      {"no token", head("POST /invoke/echo HTTP/1.1", gib), 403},
      {"no such path", head("POST /nowhere HTTP/1.1", token + gib), 404},
      {"a page posted to", head("POST /w/main/ HTTP/1.1", token + gib), 405},
      {"another host as the target", head("GET http://evil.example/test/windows HTTP/1.1", token), 400},
      {"another port as the target", head("GET http://127.0.0.1:1/test/windows HTTP/1.1", token), 400},
      {"a second Host", head("GET /test/windows HTTP/1.1", token + "Host: evil.example\r\n"), 400},
      {"a second Host, ours", head("GET /test/windows HTTP/1.1", token + "Host: 127.0.0.1:" + port + "\r\n"), 400},
      {"our own name as the target", head("GET " + host->origin() + "/test/windows HTTP/1.1", token), 200},
      {"the bare domain as the target", head("GET http://orvex.localhost:" + port + "/test/windows HTTP/1.1", token), 400},
  };
  for (const auto& c : cases) {
    SlowClient client(host->port());
    client.send(c.request);  // the head only: a server that waits for the body never answers
    EXPECT_TRUE(client.read_head(std::chrono::seconds(5))) << c.what;
    EXPECT_EQ(client.status(), c.status) << c.what << ": " << client.received;
  }
}

TEST_F(HttpHostFixture, IdleAndHalfSentConnectionsAreClosed) {
  SlowClient idle(host->port());
  SlowClient half(host->port());
  // The head stops before its empty line, so the host has no complete request to answer.
  half.send("GET /test/windows HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n");
  // A kept connection that sends no next request after its answer.
  SlowClient kept(host->port());
  kept.send("POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n" + token_header() +
            "\r\nContent-Length: 2\r\n\r\n{}");
  // The answer has to be in first: it is what turns this into a kept connection between two
  // requests, rather than one still being served.
  ASSERT_TRUE(kept.read_head(std::chrono::seconds(10))) << kept.received;
  // Each is ended by the host, after its head time-out, with no (further) answer.
  EXPECT_FALSE(idle.read_until(1, std::chrono::seconds(20)));
  // read_until returns false for a time-out as well, so this is the line that shows the host ended
  // it.
  EXPECT_TRUE(idle.closed);
  // Five seconds are enough here because this connection's time ran along while the idle one was
  // waited for.
  EXPECT_FALSE(half.read_until(1, std::chrono::seconds(5)));
  EXPECT_TRUE(half.closed);
  // More bytes than the answer has, so the wait cannot end early on what was already received. It
  // starts its own long limit because this connection's time-out counts from its answer, not from
  // when it was opened.
  EXPECT_FALSE(kept.read_until(1 << 20, std::chrono::seconds(20)));
  EXPECT_TRUE(kept.closed);
  EXPECT_EQ(get("/test/windows").status, 200);
}

// A plain request's connection is kept for the next request where the client asks for it
// (HTTP/1.1 unless it says "close"), and ends with the answer otherwise.
TEST_F(HttpHostFixture, AConnectionServesTheNextRequestWhereTheClientAsksForIt) {
  struct Case {
    const char* label;
    std::string version, connection;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "HTTP/1.1", "", true},
      {"HTTP/1.1 asking to keep it", "HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1 asking to close", "HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.0", "HTTP/1.0", "", false},
  };
  // Counts status lines. The echoed arguments do not contain "HTTP/1.", so each match is one
  // answer.
  auto answers = [](const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find("HTTP/1."); at != std::string::npos; at = text.find("HTTP/1.", at + 1)) ++count;
    return count;
  };
  for (const auto& c : cases) {
    const auto request = "POST /invoke/echo " + c.version + "\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n" +
                         token_header() + "\r\n" + c.connection + "Content-Length: 7\r\n\r\n{\"n\":1}";
    SlowClient client(host->port());
    client.send(request);
    ASSERT_TRUE(client.read_head(std::chrono::seconds(10))) << c.label << ": " << client.received;
    // "HTTP/1.1 " is nine characters long, so the three from index 9 on are the status code.
    EXPECT_EQ(client.received.substr(9, 3), "200") << c.label << ": " << client.received;
    if (!c.kept) {
      // Ended by the host once the answer is out.
      EXPECT_FALSE(client.read_until(1 << 20, std::chrono::seconds(10))) << c.label;
      EXPECT_TRUE(client.closed) << c.label;
      continue;
    }
    client.send(request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // read_until takes a total and not an increment, so one more than what is there waits for the
    // next byte. The short limit brings the loop back to check the count, the close and the
    // deadline.
    while (answers(client.received) < 2 && !client.closed && std::chrono::steady_clock::now() < deadline)
      client.read_until(client.received.size() + 1, std::chrono::milliseconds(100));
    EXPECT_EQ(answers(client.received), 2u) << c.label << ": " << client.received;
    EXPECT_FALSE(client.closed) << c.label;
  }
}

// The loop's poll, as the kernel may answer it when a client's end arrives while it looks:
// the end's bytes make the socket readable before the socket says its peer hung up, so the
// first poll to see it reports POLLIN alone and the next one the hang-up.
gint poll_seeing_ends_late(GPollFD* fds, guint count, gint timeout) {
  // Static because it must outlast a single poll: the hang-up is hidden in one call and let
  // through in the next. Descriptor numbers are used again, so an entry is cleared as soon as a
  // poll shows that number without a hang-up.
  static std::map<gint, bool> hidden;  // per descriptor: its hang-up was hidden once
  // GLib lays out GPollFD as the system's pollfd, so the array can be handed on as it is.
  const auto ready = ::poll(reinterpret_cast<pollfd*>(fds), count, timeout);
  for (guint i = 0; i < count; ++i) {
    if (!(fds[i].revents & POLLRDHUP)) {
      hidden[fds[i].fd] = false;
    } else if (!hidden[fds[i].fd]) {
      // A closed client that the kernel reports as POLLIN | POLLRDHUP is passed on as POLLIN at
      // first. If the loop polls it again, both flags come through.
      hidden[fds[i].fd] = true;
      fds[i].revents &= ~POLLRDHUP;
    }
  }
  return ready;
}

// Kept connections that their clients close while idle, between two requests, give their
// descriptors back, however the loop first learns of the end.
TEST_F(HttpHostFixture, KeptConnectionsClosedWhileIdleLeaveNoDescriptors) {
  struct Case {
    const char* label;
    GPollFunc poll;
  };
  // The order matters: the replaced poll function is never put back, so the case with the usual
  // one has to run first.
  const Case cases[] = {
      {"the end seen at once", nullptr},
      {"the end first seen as readable bytes", poll_seeing_ends_late},
  };
  for (const auto& c : cases) {
    // Set on the context the host's loop runs, so it is used by the UI thread and not by this one.
    if (c.poll) g_main_context_set_poll_func(loop.context(), c.poll);
    // Counted anew for each case, so that what the first one left open is not charged to the
    // second.
    const auto before = open_descriptors();
    const auto request = "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n" +
                         token_header() + "\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
    for (int i = 0; i < 50; ++i) {
      SlowClient client(host->port());
      client.send(request);
      ASSERT_TRUE(client.read_head(std::chrono::seconds(10))) << c.label << " " << i << ": " << client.received;
      // Still open after its answer. Otherwise the host would have closed it by itself and the
      // client's end, which is the point here, would not be tested.
      EXPECT_FALSE(client.closed) << c.label << " " << i << ": kept for the next request";
    }  // each closed by its client, idle
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 2; }))
        << c.label << ": " << open_descriptors() << " open, " << before << " before";
    EXPECT_EQ(get("/test/windows").status, 200) << c.label;
  }
}

// The times each thread of this process but `except` went to sleep or was put off (its
// context switches, as the kernel counts them).
long switches_of_threads_but(const std::vector<pid_t>& except) {
  long total = 0;
  // The kernel has one directory here for each thread, named by its thread id, which is what
  // `except` holds.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (std::ranges::find(except, tid) != except.end()) continue;
    std::ifstream status(task.path() / "status");
    // Two lines of the file match, the voluntary switches and the others, and both are added. A
    // thread that ended after the listing has no file to read any more and adds nothing.
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// A new connection wakes only the thread that serves it: whose it is is asked where it is
// served, not on a thread of its own that would then have to wake the serving one.
TEST_F(HttpHostFixture, ANewConnectionWakesOnlyTheThreadThatServesIt) {
  // Asked on the loop's own thread, since a thread id can be had only from inside that thread.
  const auto ui_thread = loop.call<pid_t>([] { return gettid(); }, std::chrono::seconds(10));
  ASSERT_TRUE(ui_thread);
  // These two have to run for each connection, the one to serve it and the other to make it, so
  // their switches say nothing.
  const std::vector<pid_t> serving_and_test = {*ui_thread, gettid()};
  const auto request = "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(*host) + "\r\n" +
                       token_header() + "\r\nConnection: close\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
  constexpr int kConnections = 200;
  const long before = switches_of_threads_but(serving_and_test);
  for (int i = 0; i < kConnections; ++i) {
    SlowClient client(host->port());
    client.send(request);
    // The host closes after the answer, so `closed` is the expected way out. Waiting for the close
    // also ends each connection before the next one is made.
    ASSERT_TRUE(client.read_until(1 << 20, std::chrono::seconds(10)) || client.closed) << i;
    ASSERT_NE(client.received.find("{\"n\":1}"), std::string::npos) << i << ": " << client.received;
  }
  // A thread woken once per connection would add at least 200 switches. Below 50 leaves room for
  // what the other threads do on their own and still rules that out.
  EXPECT_LT(switches_of_threads_but(serving_and_test) - before, kConnections / 4);
}

TEST_F(HttpHostFixture, RunFileIsPrivateFollowsTheWindowsAndGoesAway) {
  struct stat st {};
  ASSERT_EQ(stat(run_file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file holds the token, so
  // nobody but its owner may read it, and the directory below is closed to others in the same way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(run_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = [&] { return json::parse(std::ifstream(run_file), nullptr, false); };
  auto file = read();
  EXPECT_EQ(file["pid"], getpid());
  EXPECT_EQ(file["port"], host->port());
  EXPECT_EQ(file["token"], host->token());
  EXPECT_EQ(file["origin"], host->origin());
  EXPECT_EQ(file["control_socket"], nullptr);
  EXPECT_EQ(file["windows"], json({{"main", host->window_url("main")}, {"overlay", host->window_url("overlay")}}));
  // The address in the file is enough to get in: with no header or cookie of its own, curl is sent
  // on as after a login.
  EXPECT_EQ(curl({file["windows"]["main"].get<std::string>()}).status, 303);

  post("/test/windows/overlay/close", "");
  // The file is rewritten some time after the close is answered, so it is read again until the
  // window is gone from it.
  EXPECT_TRUE(eventually([&] { return !read()["windows"].contains("overlay"); }));

  // The loop ends first, so that nothing still runs on the UI thread, then the app goes and then
  // the host it was started on. The fixture's members would be destroyed in the same order.
  stop();
  app.reset();
  host.reset();
  EXPECT_FALSE(std::filesystem::exists(run_file));
}

TEST(HttpHost, AttachFailsWhenThePortIsTaken) {
  framework::UiLoop loop;
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  TempDir temp{"orvex-http"};
  framework::http::HttpHost first({.port = 0, .run_file = {}, .control_socket = std::nullopt});
  framework::App first_app(framework::Context{}, first, loop, rt);
  ASSERT_TRUE(first_app.start());

  // Port 0 let the system choose a free port for the first host, so this one is sure to be taken.
  // The second gets a run file path only so that the test can see that a failed start leaves no
  // file behind.
  framework::http::HttpHost second({.port = first.port(), .run_file = temp.path / "run.json", .control_socket = "x"});
  framework::App second_app(framework::Context{}, second, loop, rt);
  auto started = second_app.start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("in use"));
  EXPECT_FALSE(std::filesystem::exists(temp.path / "run.json"));
}

TEST(HttpHostOptions, FromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // 65536 is one more than a port can be and would turn into 0 if it were cut to 16 bits. "80x"
  // begins like a number, so the whole text has to be one. What is not a port gives the default,
  // while "0" is kept as it is.
  for (const auto& c : {Case{"0", 0}, Case{"8080", 8080}, Case{"65536", framework::http::kDefaultPort},
                        Case{"abc", framework::http::kDefaultPort}, Case{"-1", framework::http::kDefaultPort},
                        Case{"80x", framework::http::kDefaultPort}}) {
    setenv("ORVEX_HTTP_PORT", c.value, 1);
    EXPECT_EQ(framework::http::options_from_env().port, c.port) << c.value;
  }
  unsetenv("ORVEX_HTTP_PORT");
  EXPECT_EQ(framework::http::options_from_env().port, framework::http::kDefaultPort);

  setenv("ORVEX_RUN_FILE", "/somewhere/run.json", 1);
  EXPECT_EQ(framework::http::options_from_env().run_file, "/somewhere/run.json");
  // The explicit path has to be gone before the default one can be seen. That is built from the
  // runtime directory and the process id, so process 4242 would get
  // "/run/user/1000/orvex/http-4242.json" and two hosts do not share a file.
  unsetenv("ORVEX_RUN_FILE");
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(framework::http::options_from_env().run_file,
            std::filesystem::path("/run/user/1000/orvex") / ("http-" + std::to_string(getpid()) + ".json"));
}

}  // namespace
}  // namespace orvex::test
