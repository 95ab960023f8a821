// The application's origin in the desktop host: what its addresses name and where a
// web view may go.
#include <gtest/gtest.h>

#include "framework/gtk/app_uri.hpp"

namespace orvex::framework::gtk {
namespace {

TEST(AppUri, PagesAndLocalFilesOfTheOneOrigin) {
  struct Case {
    std::string uri;
    std::optional<AppTarget> expected;
  };
  // A page target drops the query and fragment and is percent-decoded; an empty path is still a
  // page target, with an empty name. The refused addresses have a relative asset path, an encoded
  // NUL, a broken escape, another scheme, or a host that is not exactly "localhost": capitals or a
  // port are enough to fail.
  const std::vector<Case> cases = {
      {"orvex://localhost/index.html", PageTarget{"index.html"}},
      {"orvex://localhost/index.html?x=1#top", PageTarget{"index.html"}},
      {"orvex://localhost/sub%20dir/a.css", PageTarget{"sub dir/a.css"}},
      {"orvex://localhost/", PageTarget{""}},
      // convertFileSrc: the whole path is one encoded component.
      {"orvex://localhost/asset/%2Fhome%2Fa%20b%2Fclip%20%231.mp4", AssetTarget{"/home/a b/clip #1.mp4"}},
      {"orvex://localhost/asset/%2Fd%2F%E2%82%AC.mp4", AssetTarget{"/d/\xe2\x82\xac.mp4"}},
      {"orvex://localhost/asset/relative.mp4", std::nullopt},
      {"orvex://localhost/asset/%2Fbad%00nul", std::nullopt},
      {"orvex://localhost/asset/%zz", std::nullopt},
      {"orvex://LOCALHOST/index.html", std::nullopt},
      {"orvex://localhost:80/index.html", std::nullopt},
      {"orvex://evil/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"orvex:index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = parse_app_uri(c.uri);
    // Checked before either side is read, since the refused cases hold no target on both sides.
    ASSERT_EQ(target.has_value(), c.expected.has_value()) << c.uri;
    if (!target) continue;
    // Both must be the same kind of target, or the std::get calls below would throw.
    ASSERT_EQ(target->index(), c.expected->index()) << c.uri;
    if (auto* page = std::get_if<PageTarget>(&*target)) {
      EXPECT_EQ(page->file, std::get<PageTarget>(*c.expected).file);
    } else {
      EXPECT_EQ(std::get<AssetTarget>(*target).path, std::get<AssetTarget>(*c.expected).path);
    }
  }
}

TEST(AppUri, PageAddressesRoundTrip) {
  // "a b/c#d?.html" is the telling one: unless page_uri encodes "#" and "?", parsing would cut the
  // name off at the "#" and return "a b/c".
  for (std::string file : {"index.html", "a b/c#d?.html", "\xe2\x82\xac.html"}) {
    auto uri = page_uri(file);
    EXPECT_TRUE(uri.starts_with("orvex://localhost/")) << uri;
    auto target = parse_app_uri(uri);
    ASSERT_TRUE(target && std::holds_alternative<PageTarget>(*target)) << uri;
    EXPECT_EQ(std::get<PageTarget>(*target).file, file);
  }
}

// A page loaded again after its web process ended carries the reason in place of its query.
TEST(AppUri, APageLoadedAgainAfterAnEndCarriesTheReason) {
  // An old query is replaced, not extended, so repeated reloads do not pile up reasons. The
  // fragment stays behind the new query, and a "?" inside it, as in "#x?y", does not start a
  // query.
  const std::pair<std::string, std::string> cases[] = {
      {"orvex://localhost/index.html", "orvex://localhost/index.html?ended=crashed"},
      {"orvex://localhost/index.html?ended=unanswering", "orvex://localhost/index.html?ended=crashed"},
      {"orvex://localhost/index.html?a=1#tab", "orvex://localhost/index.html?ended=crashed#tab"},
      {"orvex://localhost/index.html#x?y", "orvex://localhost/index.html?ended=crashed#x?y"},
  };
  for (const auto& [uri, expected] : cases) {
    EXPECT_EQ(with_end_reason(uri, "crashed"), expected) << uri;
    EXPECT_TRUE(is_app_page(with_end_reason(uri, "crashed"))) << uri;
  }
}

TEST(AppUri, NavigationStaysOnTheApplicationsOrigin) {
  struct Case {
    std::string uri;
    // `frame` is what may_start_navigation answers and `top` what may_show_in_main_frame answers;
    // whatever may show on top may also start.
    bool frame, top, web;  // web: a frame may show it once the top frame is held
  };
  // Local files, blobs and data addresses may start a navigation but not fill the main frame. The
  // near misses guard against loose prefix matching: "httpx:", "http:/" with one slash and
  // "about:blankish" are refused, while "HTTPS:" passes because the scheme's case does not matter.
  const std::vector<Case> cases = {
      {"orvex://localhost/index.html", true, true, false},
      {"orvex://localhost/asset/%2Ftmp%2Fa.html", true, false, false},
      {"about:blank", true, false, false},
      {"about:srcdoc", true, false, false},
      {"data:text/html,hi", true, false, false},
      {"blob:orvex://localhost/3f2a", true, false, false},
      {"https://example.com/", false, false, true},
      {"HTTPS://example.com/", false, false, true},
      {"http://127.0.0.1:47131/w/main/", false, false, true},
      {"httpx://example.com/", false, false, false},
      {"http:/example.com", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"about:config", false, false, false},
      {"about:blankish", false, false, false},
      {"orvex://evil/index.html", false, false, false},
      {"mailto:a@b.c", false, false, false},
      {"javascript:alert(1)", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_start_navigation(c.uri), c.frame) << c.uri;
    EXPECT_EQ(may_show_in_main_frame(c.uri), c.top) << c.uri;
    EXPECT_EQ(is_web_uri(c.uri), c.web) << c.uri;
  }
}

}  // namespace
}  // namespace orvex::framework::gtk
