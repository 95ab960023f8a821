// The hosted project's address: which overrides are taken, and the pages' policy built from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "framework/content_policy.hpp"
#include "framework/hosted_project.hpp"

namespace orvex::framework {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row pairs an input with the exact optional expected back, so one comparison checks both a
// refusal (nullopt) and the normalised form of an accepted address.
TEST(HostedProject, OnlyHttpsOrLoopbackHttpOriginsAreTaken) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  for (const auto& c : std::vector<Case>{
           {"https://abcd.supabase.co", "https://abcd.supabase.co"},
           {"https://Project.Example.com:8443/", "https://project.example.com:8443"},
           {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
           {"http://localhost:54321", "http://localhost:54321"},
           {"http://[::1]:54321", "http://[::1]:54321"},
           {"http://127.9.8.7", "http://127.9.8.7"},
           {"http://example.com", std::nullopt},             // plain http to a remote host
           {"http://127.0.0.1.example.com", std::nullopt},   // looks local, is not
           {"http://10.0.0.5:54321", std::nullopt},
           {"https://example.com/rest", std::nullopt},       // a path
           {"https://example.com?x=1", std::nullopt},
           {"https://user@example.com", std::nullopt},
           {"https://exa mple.com", std::nullopt},
           {"https://example.com;script-src *", std::nullopt},
           {"https://example.com'", std::nullopt},
           {"https://\"example.com\"", std::nullopt},
           {"https://example.com:0", std::nullopt},
           {"https://example.com:99999", std::nullopt},
           {"https://", std::nullopt},
           {"ftp://example.com", std::nullopt},
           {"javascript:alert(1)", std::nullopt},
       }) {
    EXPECT_EQ(hosted_origin(c.text), c.origin) << c.text;
  }
  // The key ends up inside a script, as the last test shows, so quotes, semicolons, spaces and
  // angle brackets are refused, as is an empty key.
  EXPECT_TRUE(hosted_key_ok("sb_publishable_abcDEF123_xyz"));
  for (const auto* bad : {"", "a b", "k;ey", "k\"ey", "k'ey", "<key>"}) EXPECT_FALSE(hosted_key_ok(bad)) << bad;
}

// The steps share the process environment and depend on their order. The first read, with both
// variables unset, gives the baseline for the refusals. Each read has to look at the environment
// afresh, since a cached result would fail the second step. The variables are unset at the end so
// that later tests in this process do not inherit them.
TEST(HostedProject, EnvironmentOverridesAreCheckedAndRefusalsKeepTheBuildValue) {
  ::unsetenv("SUPABASE_URL");
  ::unsetenv("SUPABASE_KEY");
  const auto built = read_hosted_project();
  EXPECT_TRUE(hosted_origin(built.url)) << built.url;
  EXPECT_TRUE(hosted_key_ok(built.key));

  ::setenv("SUPABASE_URL", "https://proj.example.co", 1);
  ::setenv("SUPABASE_KEY", "sb_publishable_other", 1);
  auto taken = read_hosted_project();
  EXPECT_EQ(taken.url, "https://proj.example.co");
  EXPECT_EQ(taken.key, "sb_publishable_other");

  ::setenv("SUPABASE_URL", "http://proj.example.co", 1);
  ::setenv("SUPABASE_KEY", "x'; alert(1)", 1);
  // Both values are bad here: plain http to a remote host, and a key with a quote, a semicolon and
  // spaces.
  auto refused = read_hosted_project();
  EXPECT_EQ(refused.url, built.url);
  EXPECT_EQ(refused.key, built.key);

  // Set empty: no project this run (the local one did not start), never the build's.
  ::setenv("SUPABASE_URL", "", 1);
  ::setenv("SUPABASE_KEY", "sb_publishable_other", 1);
  // The key would pass on its own, yet it comes back empty along with the URL.
  auto none = read_hosted_project();
  EXPECT_EQ(none.url, "");
  EXPECT_EQ(none.key, "");
  ::unsetenv("SUPABASE_URL");
  ::unsetenv("SUPABASE_KEY");
}

TEST(HostedProject, ThePolicyLetsPagesReachAndPlayFromTheConfiguredOriginOnly) {
  auto policy = page_content_policy("n0", "ws://orvex.localhost:1", "http://127.0.0.1:54321");
  // The closing semicolon is part of the expected text, so an extra source at the end of the
  // directive would fail the match. The websocket address is expected here but not under media-src
  // or img-src.
  EXPECT_THAT(policy, HasSubstr("connect-src 'self' ws://orvex.localhost:1 http://127.0.0.1:54321;"));
  EXPECT_THAT(policy, HasSubstr("media-src 'self' data: blob: http://127.0.0.1:54321;"));
  // Pictures over plain http from the app and the hosted project only (another local
  // server would learn our name from the request); https for the providers' avatars.
  EXPECT_THAT(policy, HasSubstr("img-src 'self' data: blob: https: http://127.0.0.1:54321;"));
  EXPECT_THAT(policy, Not(HasSubstr("supabase.co")));
  // Empty addresses must add nothing, not even a stray space before the semicolon.
  auto without = page_content_policy("n0", "", "");
  EXPECT_THAT(without, HasSubstr("connect-src 'self';"));
  EXPECT_THAT(without, HasSubstr("media-src 'self' data: blob:;"));
  EXPECT_THAT(without, HasSubstr("img-src 'self' data: blob: https:;"));

  // The whole text is compared, including the order of the members: "key" comes before "url"
  // although the URL is given first.
  EXPECT_EQ(hosted_project_script({"https://a.example", "k_1"}),
            R"(window.__ORVEX_HOSTED__=Object.freeze({"key":"k_1","url":"https://a.example"});)");
}

}  // namespace
}  // namespace orvex::framework
