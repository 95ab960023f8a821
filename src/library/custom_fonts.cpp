// The user's font files; see custom_fonts.hpp.
#include "library/custom_fonts.hpp"

#include <algorithm>
#include <sstream>

#include "library/editor_store.hpp"
#include "library/folders.hpp"

namespace orvex::library {
namespace {

// Written as plain ranges because std::isalnum depends on the locale and may not be given a
// negative char, which UTF-8 bytes are where char is signed.
bool is_kept_font_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// The last component of a name given as a path; none when it has none (empty, "..").
std::optional<std::string> last_component(const std::string& file_name) {
  // "fonts/My.ttf" gives "My.ttf", and "fonts/" gives an empty name. What passes is a single
  // component, so joined to the fonts folder it names a direct child.
  auto name = std::filesystem::path(file_name).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// A multi-byte UTF-8 character counts once: its lead byte becomes "_", the rest go.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

nlohmann::ordered_json custom_font_json(const CustomFont& font) {
  return {{"family_name", font.family_name},
          {"file_name", font.file_name},
          {"file_path", font.file_path},
          {"size_bytes", font.size_bytes}};
}

// Works byte by byte: in "é.ttf" the lead byte 0xC3 becomes "_" and 0xA9 is dropped, giving
// "_.ttf". Different names can end up equal, such as "a+b.ttf" and "a=b.ttf", and importing the
// second then replaces the first.
std::string sanitize_font_file_name(const std::string& name) {
  std::string safe;
  for (char c : name) {
    if (is_continuation_byte(c)) continue;
    safe += is_kept_font_char(c) ? c : '_';
  }
  return safe;
}

std::string derive_font_family_name(const std::string& file_name) {
  std::string base = std::filesystem::path(file_name).filename().string();
  std::string stem = base.empty() ? file_name : base;
  // Cuts the extension and its dot, so "My_Font-Bold.ttf" becomes "My_Font-Bold" and, after the
  // steps below, "My Font Bold".
  if (auto extension = file_extension(base); extension && !base.empty()) stem.resize(stem.size() - extension->size() - 1);
  std::replace(stem.begin(), stem.end(), '-', ' ');
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::istringstream words(stem);
  std::string family, word;
  while (words >> word) family += (family.empty() ? "" : " ") + word;
  return family.empty() ? "Custom Font" : family;
}

// Expects the extension without its dot, in either case.
bool is_supported_font_extension(const std::string& extension) {
  auto lower = ascii_lower(extension);
  return lower == "ttf" || lower == "otf" || lower == "woff" || lower == "woff2";
}

std::expected<std::vector<CustomFont>, std::string> list_custom_fonts() {
  std::vector<CustomFont> fonts;
  // An entry that is not a font file or whose size cannot be read is left out, and the listing
  // goes on. Only a failure to walk the folder itself is reported.
  auto listed = for_each_entry(fonts_folder(), [&](const std::filesystem::directory_entry& entry) {
    auto extension = file_extension(entry.path());
    std::error_code error;
    if (!std::filesystem::is_regular_file(entry.path(), error) || !extension || !is_supported_font_extension(*extension))
      return;
    auto size = entry.file_size(error);
    if (error) return;
    auto name = entry.path().filename().string();
    fonts.push_back({derive_font_family_name(name), name, entry.path().string(), size});
  });
  if (!listed) return std::unexpected(listed.error());
  // Compares without regard to ASCII case, and fonts with equal family names keep the order the
  // folder gave them.
  std::ranges::stable_sort(fonts, {}, [](const CustomFont& f) { return ascii_lower(f.family_name); });
  return fonts;
}

// The checks run before anything touches the disk, so a refused font leaves no folder behind. An
// existing font with the same cleaned name is replaced.
std::expected<CustomFont, std::string> import_custom_font(const std::string& file_name,
                                                          std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("Font file is empty");
  if (bytes.size() > kMaxFontBytes) return std::unexpected("Font file exceeds 25 MB limit");
  auto name = last_component(file_name);
  if (!name) return std::unexpected("Invalid font filename");
  auto safe = sanitize_font_file_name(*name);
  // Read from the cleaned name, since that is the name the file will have and the one
  // list_custom_fonts() will test.
  auto extension = file_extension(safe);
  if (!extension || !is_supported_font_extension(*extension))
    return std::unexpected("Unsupported font format. Use .ttf, .otf, .woff, or .woff2");
  std::error_code error;
  std::filesystem::create_directories(fonts_folder(), error);
  if (error) return std::unexpected(error.message());
  auto path = fonts_folder() / safe;
  if (auto written = replace_file(path, bytes); !written) return std::unexpected(written.error());
  // The family comes from the stored name and not the given one, so a later listing derives the
  // same family for this file.
  return CustomFont{derive_font_family_name(safe), safe, path.string(), bytes.size()};
}

std::expected<void, std::string> delete_custom_font(const std::string& file_name) {
  auto name = last_component(file_name);
  if (!name) return std::unexpected("Invalid font filename");
  // The name is not sanitized here: the listing returns names as they are on disk, and a font put
  // there by other means may hold characters that sanitizing would change.
  auto path = fonts_folder() / *name;
  std::error_code error;
  // Does not follow links, so a link whose target is gone still counts as present and can be
  // deleted.
  const auto status = std::filesystem::symlink_status(path, error);
  if (!std::filesystem::exists(status)) return {};
  // Only a font goes: a file (or a link, which goes itself) with a font's extension, never
  // a folder or another file that lies there.
  auto extension = file_extension(*name);
  if (std::filesystem::is_directory(status) || !extension || !is_supported_font_extension(*extension))
    return std::unexpected("Invalid font filename");
  // A false result without an error means the file was already gone, which counts as success.
  if (!std::filesystem::remove(path, error) && error) return std::unexpected(error.message());
  return {};
}

}  // namespace orvex::library
