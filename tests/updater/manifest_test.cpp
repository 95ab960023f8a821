// Addresses, version triples and the manifest reader: pure functions, tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/manifest.hpp"
#include "updater/url.hpp"

namespace orvex::updater {
namespace {

// Gives a view of the same memory without copying, so the text must outlive the call that reads
// it; literals and the tables' strings do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A missing port becomes 443 for https, and a missing path becomes "/". The host keeps its
// capitals, the query and fragment stay in the path, a plus sign before the port is accepted, and
// 65535 is the highest port.
TEST(UpdateUrl, SplitsHostPortAndPath) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool secure;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{
           {"  https://updates.example.com/dl/orvex.exe?ch=stable#top \t", "updates.example.com", 443, true,
            "/dl/orvex.exe?ch=stable#top"},
           {"http://Example.COM:8080", "Example.COM", 8080, false, "/"},
           {"https://h:+443/x", "h", 443, true, "/x"},
           {"https://h:65535", "h", 65535, true, "/"},
       }) {
    const auto parsed = parse_http_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
  }
}

TEST(UpdateUrl, RefusesWithTheTrimmedAddress) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {" HTTPS://h/x ", "Unsupported URL scheme: HTTPS://h/x"},
           {"ftp://h/x", "Unsupported URL scheme: ftp://h/x"},
           {"https://h:/x", "Invalid port in URL: https://h:/x"},
           {"https://h:+/x", "Invalid port in URL: https://h:+/x"},
           {"https://h:-1/x", "Invalid port in URL: https://h:-1/x"},
           {"https://h:65536/x", "Invalid port in URL: https://h:65536/x"},
           {"https://h:44a/x", "Invalid port in URL: https://h:44a/x"},
           {" https://:443/x", "Empty host in URL: https://:443/x"},
           {"https:///x", "Empty host in URL: https:///x"},
       }) {
    const auto parsed = parse_http_url(c.url);
    // Stops here on an unexpected success, since error() may be read only when there is no value.
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// A part that cannot be read becomes 0 without spoiling the others: 1.x.3 gives 1, 0, 3, and so
// does a middle number too large to hold. Text from a plus sign on is ignored, so "+1.2.3" gives
// three zeros and not 0, 2, 3. A fourth part is dropped.
TEST(VersionTriple, ReadsWhatItCanAndZeroesTheRest) {
  struct Case {
    std::string text;
    VersionTriple triple;
  };
  for (const auto& c : std::vector<Case>{
           {"V1.2.3-beta.1", {1, 2, 3}},
           {" 0.2.1 ", {0, 2, 1}},
           {"1.2", {1, 2, 0}},
           {"1.x.3", {1, 0, 3}},
           {"vV2", {2, 0, 0}},
           {"", {0, 0, 0}},
           {"+1.2.3", {0, 0, 0}},
           {"1.2.3.4", {1, 2, 3}},
           {"1.2.3+build.7", {1, 2, 3}},
           {"1.99999999999999999999.3", {1, 0, 3}},
       }) {
    EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;
  }
}

TEST(UpdateManifestReader, ReadsObjectsArraysAndAByteOrderMark) {
  // The three bytes before the brace are the UTF-8 byte order mark, which must be skipped before
  // parsing. The unknown field "extra" is ignored.
  const auto full = read_update_manifest(
      bytes("\xEF\xBB\xBF{\"version\":\"0.3.0\",\"notes\":\"n\",\"exe_url\":\"https://h/e\",\"exe_sha256\":\"AB\","
            "\"extra\":1}"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "0.3.0");
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->exe_url, "https://h/e");
  EXPECT_EQ(full->exe_sha256, "AB");

  // Only the version is required; the other fields become empty strings when absent.
  const auto only_version = read_update_manifest(bytes(R"({"version":"1.0.0"})"));
  ASSERT_TRUE(only_version);
  EXPECT_EQ(only_version->notes, "");
  EXPECT_EQ(only_version->exe_url, "");
  EXPECT_EQ(only_version->exe_sha256, "");

  // In an array the values are taken by position: version, notes, address, digest.
  const auto array = read_update_manifest(bytes(R"(["1.0.0","n","https://h/e","ff"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->exe_sha256, "ff");
}

// A repeated version is refused, although many JSON readers would quietly keep the last one. An
// empty body is a parse error, while a bare string is valid JSON of the wrong shape and gets a
// different message.
TEST(UpdateManifestReader, RefusesWithTheReadersMessage) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "missing field `version`"},
           {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate field `version`"},
           {R"({"version":1})", "invalid type"},
           {"not json", "parse error"},
           {"", "parse error"},
           {"\"text\"", "struct UpdateManifest"},
       }) {
    const auto manifest = read_update_manifest(bytes(c.body));
    ASSERT_FALSE(manifest) << c.body;
    // Looks for a part of the message, so the position details around it may vary.
    EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << c.body << ": " << manifest.error();
  }
}

}  // namespace
}  // namespace orvex::updater
