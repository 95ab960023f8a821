#pragma once
// The user's font files for the editor's text layers, kept in the per-user fonts folder.
// Font data is neither parsed nor checked: the page registers each file with its own font
// engine under the family name derived from the file name.
//
// Threads: small file work run on the UI thread; no shared state.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::library {

struct CustomFont {
  std::string family_name;
  std::string file_name;
  std::string file_path;
  std::uint64_t size_bytes = 0;
};

nlohmann::ordered_json custom_font_json(const CustomFont& font);

inline constexpr std::size_t kMaxFontBytes = 26'214'400;

// ASCII letters, digits, " ", "-", "." and "_" stay; any other character becomes one "_".
std::string sanitize_font_file_name(const std::string& name);
// The stem with "-" and "_" as spaces and white space collapsed; "Custom Font" when empty.
std::string derive_font_family_name(const std::string& file_name);
bool is_supported_font_extension(const std::string& extension);

std::expected<std::vector<CustomFont>, std::string> list_custom_fonts();
std::expected<CustomFont, std::string> import_custom_font(const std::string& file_name,
                                                          std::span<const std::uint8_t> bytes);
// Deletes the font named by the last component of `file_name` from the fonts folder; a name
// that is not there answers success, one that is not a font there "Invalid font filename".
std::expected<void, std::string> delete_custom_font(const std::string& file_name);

}  // namespace orvex::library
