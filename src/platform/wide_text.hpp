#pragma once
// Text as the system hands it over (UTF-16 that may hold unpaired surrogates: window
// titles and paths are not checked by Windows) and as the product keeps it (UTF-8).
// Conversions never fail: what does not convert becomes U+FFFD. Pure functions; any thread.
#include <string>
#include <string_view>

namespace orvex::platform {

// Every unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// Every byte that does not start or continue a valid UTF-8 sequence becomes U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);
// The text with every byte that is not valid UTF-8 replaced by U+FFFD (a path's bytes as
// text a JSON answer can carry).
inline std::string lossy_utf8(std::string_view text) { return utf8_from_utf16(utf16_from_utf8(text)); }

}  // namespace orvex::platform
