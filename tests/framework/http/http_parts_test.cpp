// The host's text rules on their own: Range headers and where the bridge goes into a page.
#include <gtest/gtest.h>

#include "framework/http/file_range.hpp"
#include "framework/http/pages.hpp"

namespace orvex::framework::http {
namespace {

std::string describe(const RangeRequest& r) {
  if (std::holds_alternative<WholeFile>(r)) return "whole";
  if (std::holds_alternative<Unsatisfiable>(r)) return "416";
  auto b = std::get<ByteRange>(r);
  return std::to_string(b.first) + "-" + std::to_string(b.last);
}

TEST(ParseRange, SingleRangesClampedMalformedIgnored) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, 10, "whole"},
      {"bytes=0-0", 10, "0-0"},
      {"bytes=2-", 10, "2-9"},
      {"bytes= 2 - 4 ", 10, "2-4"},
      {"bytes=-3", 10, "7-9"},
      {"bytes=-30", 10, "0-9"},
      {"bytes=9-9", 10, "9-9"},
      {"bytes=3-99999999999999999999", 10, "whole"},  // overflow: malformed
      {"bytes=5-2", 10, "whole"},
      {"bytes=a-b", 10, "whole"},
      {"bytes=-", 10, "whole"},
      {"items=0-1", 10, "whole"},
      {"bytes=0-1,3-4", 10, "whole"},
      {"bytes=10-", 10, "416"},
      {"bytes=-0", 10, "416"},
      {"bytes=0-", 0, "416"},
      {"bytes=-1", 0, "416"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_range(c.header, c.size)), c.expected) << c.header.value_or("(none)") << " of " << c.size;
}

TEST(InjectBridge, GoesFirstIntoTheHeadOrAfterTheDoctype) {
  const std::string tags = inject_bridge("", "main");
  struct Case {
    std::string html, expected;
  };
  const Case cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + tags + "<title>t</title></head></html>"},
      {"<HEAD lang=\"en\">x", "<HEAD lang=\"en\">" + tags + "x"},
      {"<header>no head</header>", tags + "<header>no head</header>"},
      {"<!DOCTYPE html>\n<body>b</body>", "<!DOCTYPE html>" + tags + "\n<body>b</body>"},
      {"plain", tags + "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_bridge(c.html, "main"), c.expected) << c.html;
  EXPECT_TRUE(tags.ends_with("<script src=\"/__orvex/bridge.js\"></script>"));
  // A label cannot end the script element it is written into.
  auto hostile = inject_bridge("", "</script><script>alert(1)//");
  EXPECT_EQ(hostile.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(hostile.find(R"(window.__ORVEX_WINDOW__="\u003c/script>\u003cscript>alert(1)//")"), std::string::npos);
}

}  // namespace
}  // namespace orvex::framework::http
