/*
 * Trims Unicode white space from both ends of UTF-8 text. The forward walk asks space_at about
 * each character; the backward walk steps to a character's first byte and asks the same function,
 * so one table decides both ends. Bytes that form no listed character stop the walk.
 */
#include "settings/text.hpp"

#include <array>
#include <cstdint>

namespace orvex::settings {
namespace {

constexpr std::array<char32_t, 25> kWhiteSpace{
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace)
    if (w == c) return true;
  return false;
}

// The length in bytes of the white space character that starts at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const auto follows = [&](std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
      if ((b(i) & 0xC0) != 0x80) return false;
    return true;
  };
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  // U+00A0 is the bytes C2 A0: 0x02 << 6 | 0x20 gives 0xA0, which is listed, so the answer is 2.
  if ((b(0) & 0xE0) == 0xC0 && left >= 2 && follows(2)) return is_white_space(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
  if ((b(0) & 0xF0) == 0xE0 && left >= 3 && follows(3))
    return is_white_space(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3 : 0;
  return 0;
}

// The length in bytes of the white space character that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const auto lead = static_cast<std::uint8_t>(text[end - len]);
    if ((lead & 0xC0) == 0x80) continue;  // still inside the character
    // The lengths must agree: for the bytes 20 80, space_at sees a one-byte space where len is 2,
    // so the stray 80 stays.
    return space_at(text, end - len) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  // For a blank text begin is already at the end, so this loop is skipped.
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvex::settings
