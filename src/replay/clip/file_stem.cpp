// The file-name stem sanitiser; see file_stem.hpp.
#include "replay/clip/file_stem.hpp"

#include "settings/text.hpp"

namespace orvex::replay::clip {
namespace {

// Turns a name into a stem of ASCII letters, digits and inner underscores for use in file names.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string sanitize_file_stem(std::string_view name) {
  name = settings::trim_white_space(name);
  std::string stem;
  for (char c : name) {
    if (is_alnum(c)) stem += c;
    else if (c == ' ' || c == '-' || c == '_') stem += '_';
  }
  auto first = stem.find_first_not_of('_');
  // Nothing or only underscores left, as from "--", answers an empty stem, which callers must
  // expect.
  if (first == std::string::npos) return {};
  stem = stem.substr(first, stem.find_last_not_of('_') - first + 1);
  return stem.substr(0, 40);
}

}  // namespace orvex::replay::clip
