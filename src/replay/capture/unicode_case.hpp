#pragma once
// Unicode text helpers of the capture and its listings: lower-casing for name matches, and
// the check of UTF-16 the system hands over. Pure functions; any thread.
#include <string>
#include <string_view>

namespace orvex::replay::capture {

// Full Unicode lower-casing of UTF-8 text (one character may become several, "İ" gives
// "i̇"); invalid bytes become U+FFFD.
std::string lower_case(std::string_view utf8);

// True when every surrogate in `text` is part of a pair.
bool valid_utf16(std::u16string_view text);

}  // namespace orvex::replay::capture
