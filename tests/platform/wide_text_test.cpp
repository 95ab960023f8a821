// UTF-16 from the system to the product's UTF-8 and back, with U+FFFD for what does not
// convert.
#include <gtest/gtest.h>

#include "platform/wide_text.hpp"

namespace orvex::platform {
namespace {

TEST(WideText, UnpairedSurrogatesBecomeTheReplacementCharacter) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Counter-Strike 2", "Counter-Strike 2"},
      {u"\u00DCber \u6E38\u620F", "\xC3\x9C" "ber \xE6\xB8\xB8\xE6\x88\x8F"},
      {u"\U0001F3AE pad", "\xF0\x9F\x8E\xAE pad"},                          // a pair: one code point
      {std::u16string{u'a', char16_t(0xD83C)}, "a\xEF\xBF\xBD"},            // high surrogate at the end
      {std::u16string{char16_t(0xDF2E), u'b'}, "\xEF\xBF\xBD" "b"},         // low surrogate alone
      {std::u16string{char16_t(0xD83C), char16_t(0xD83C), char16_t(0xDFAE)},  // a high one, then a pair
       "\xEF\xBF\xBD\xF0\x9F\x8E\xAE"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_from_utf16(c.wide), c.utf8) << c.utf8;
}

TEST(WideText, ValidUtf8RoundTripsAndInvalidBytesBecomeTheReplacementCharacter) {
  for (std::string text : {"", "C:\\Games\\cs2.exe", "\xC3\x9C" "ber", "\xF0\x9F\x8E\xAE"})
    EXPECT_EQ(utf8_from_utf16(utf16_from_utf8(text)), text);
  EXPECT_EQ(utf16_from_utf8("\xF0\x9F\x8E\xAE"), (std::u16string{char16_t(0xD83C), char16_t(0xDFAE)}));
  struct Case {
    std::string bytes;
    std::u16string wide;
  };
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},          // never a UTF-8 byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},       // over-long form
      {"\xE6\xB8", u"\uFFFD\uFFFD"},       // cut short
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_from_utf8(c.bytes), c.wide);
}

}  // namespace
}  // namespace orvex::platform
