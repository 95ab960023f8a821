// Showing clips and folders in the file manager; see reveal.hpp.
#include "library/reveal.hpp"

#include <filesystem>
#include <regex>

#include "library/folders.hpp"
#include "settings/text.hpp"
#include "platform/file_manager.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;

// "\\server\share", "//server/share", "scheme://..." or "scheme:..." (a drive letter is
// one character, a scheme at least two).
bool is_network_or_url(const std::string& path) {
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]+:.*");
  return path.starts_with("\\\\") || path.starts_with("//") || path.find("://") != std::string::npos ||
         std::regex_match(path, scheme);
}

std::expected<void, std::string> open_folder(const fs::path& folder) {
  return platform::start_file_manager({folder.string()});
}

std::expected<void, std::string> open_default_folder() {
  auto folder = default_clips_folder();
  std::error_code ignored;
  // A failed creation is not reported here; the file manager is started on the folder anyway.
  fs::create_directories(folder, ignored);
  return open_folder(folder);
}

}  // namespace

std::expected<void, std::string> reveal_in_explorer(const std::optional<std::string>& path) {
  auto target = std::string(settings::trim_white_space(path.value_or("")));
  if (target.empty()) return open_default_folder();
  // The refusal comes before the first file system call, because even asking whether a network
  // path exists would contact its server.
  if (is_network_or_url(target)) return std::unexpected("Refusing to reveal a network or URL path");
  std::error_code error;
  if (fs::is_regular_file(target, error)) return platform::start_file_manager({"/select," + target});
  fs::path folder = target;
  // Climbs one parent at a time: for a missing "D:\clips\old\a.mp4" it tries "D:\clips\old", then
  // "D:\clips". It must stop when the parent is empty (a relative name used up) or equal to the
  // folder (a root is its own parent), or it would never end.
  while (!fs::is_directory(folder, error)) {
    auto parent = folder.parent_path();
    if (parent.empty() || parent == folder) return open_default_folder();
    folder = parent;
  }
  return open_folder(folder);
}

std::expected<void, std::string> open_custom_fonts_folder() {
  std::error_code error;
  fs::create_directories(fonts_folder(), error);
  // A folder that already exists is no error; unlike the default clips folder, a failed creation
  // is answered to the caller.
  if (error) return std::unexpected(error.message());
  return open_folder(fonts_folder());
}

}  // namespace orvex::library
