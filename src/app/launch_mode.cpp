/*
 * Decides how the program starts from its arguments and the name of its executable. Arguments are
 * checked first, in order, and the first recognised flag wins. Only without one is the file name
 * tested, after a UTF-8 check and ASCII lowercasing. Whatever matches nothing starts normally.
 */
#include "app/launch_mode.hpp"

#include "platform/process.hpp"

namespace orvex::app {
namespace {

std::optional<LaunchMode> mode_for_flag(std::string_view arg) {
  if (arg == "--setup") return LaunchMode::Setup;
  if (arg == "--uninstall") return LaunchMode::Uninstall;
  if (arg == "--skip-update" || arg == "--just-updated") return LaunchMode::SkipUpdate;
  return std::nullopt;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text: a lone C3 at the end gives 0 + 1 >= 1
    // and is refused before text[i + k] is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Indexed by the number of extra bytes, this refuses overlong forms: C0 80 decodes to 0, below
    // the 0x80 a two-byte form must reach. Surrogates and values past 0x10FFFF are refused too.
    const char32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view to_string(LaunchMode mode) {
  switch (mode) {
    case LaunchMode::Normal: return "Normal";
    case LaunchMode::Setup: return "Setup";
    case LaunchMode::Uninstall: return "Uninstall";
    case LaunchMode::SkipUpdate: return "SkipUpdate";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Normal";
}

LaunchMode parse_launch_mode(std::span<const std::string> args, const std::optional<std::filesystem::path>& exe) {
  for (const auto& arg : args)
    if (auto mode = mode_for_flag(arg)) return *mode;
  if (!exe || !exe->has_filename()) return LaunchMode::Normal;
  const std::string name = exe->filename().string();
  if (!valid_utf8(name)) return LaunchMode::Normal;
  const std::string lower = ascii_lower(name);
  // The prefix is ten characters long, so OrvexSetup.exe, lowercased, matches here, while
  // my-setup.exe is caught by the next test.
  if (lower.size() >= 10 && lower.starts_with("orvexsetup")) return LaunchMode::Setup;
  if (lower.find("-setup") != std::string::npos) return LaunchMode::Setup;
  return LaunchMode::Normal;
}

LaunchMode parse_launch_mode() { return parse_launch_mode(platform::command_line_args(), platform::current_exe()); }

}  // namespace orvex::app
