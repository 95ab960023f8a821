// Range headers read against a file's size, as both hosts and the hosted stand-in's
// storage read them.
#include "framework/range_header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex::framework {
namespace {

// Turns each outcome into text so a case can state it as one string. Both ends are inclusive:
// "bytes=2-" of 10 bytes gives "2-9".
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
  // A suffix counts back from the end: "-3" of 10 starts at 10 - 3 = 7, and "-30" is clamped to
  // start at 0. Malformed headers and lists of ranges give the whole file, while a well-formed
  // range that selects no byte gives 416, such as a start of 10 in 10 bytes or anything in an
  // empty file.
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

}  // namespace
}  // namespace orvex::framework
