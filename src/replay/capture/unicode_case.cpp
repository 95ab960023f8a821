#include "replay/capture/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvex::replay::capture {

std::string lower_case(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace orvex::replay::capture
