#pragma once
// White space as the product trims it: the Unicode White_Space characters, in UTF-8.
#include <string_view>

namespace orvex::settings {

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// True for an empty text or one of white space only.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace orvex::settings
