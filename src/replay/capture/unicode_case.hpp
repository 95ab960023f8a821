#pragma once
#include <string>
#include <string_view>

namespace orvex::replay::capture {

// Full Unicode lower-casing of UTF-8 text (one character may become several, "İ" gives
// "i̇"); invalid bytes become U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace orvex::replay::capture
