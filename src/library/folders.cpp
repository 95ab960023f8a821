// The library's file rules; see folders.hpp.
#include "library/folders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "settings/replay_config.hpp"

namespace orvex::library {
namespace {

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Whole components are compared, not characters: against the outer "/a/clips", the inner
  // "/a/clips2/x" differs at "clips", so the scan stops before the end of `outer` and the answer
  // is no.
  auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // A trailing separator leaves an empty last component on `outer`.
  return end == outer.end() || (std::next(end) == outer.end() && end->empty());
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // The ".." test is needed because its last dot is at index 1, which would otherwise count as a
  // name with an empty extension. "a.tar.gz" gives "gz", and "clip." gives an empty text rather
  // than none.
  if (name == ".." || dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_clip_extension(const std::optional<std::string>& extension) {
  if (!extension) return false;
  auto lower = ascii_lower(*extension);
  return lower == "mp4" || lower == "webm";
}

std::filesystem::path default_clips_folder() { return settings::resolve_output_directory(settings::ReplayConfig{}); }

std::filesystem::path data_folder() {
  const char* local = std::getenv("LOCALAPPDATA");
  return (local != nullptr ? std::filesystem::path(local) : default_clips_folder()) / "Tarnwick";
}

std::filesystem::path fonts_folder() { return data_folder() / "fonts"; }
std::filesystem::path projects_folder() { return data_folder() / "projects"; }

std::expected<void, std::string> for_each_entry(
    const std::filesystem::path& folder, const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error) || error) return {};
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error.message());
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A failure midway ends the walk but still answers success; the entries visited before it
    // stand.
    if (error) break;
    visit(*it);
  }
  return {};
}

std::uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A negative count cast to unsigned would wrap to a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CheckedClip check_known_clip(const std::string& path, std::span<const std::filesystem::path> folders) {
  // The name is judged before the disk is touched, so a wrong extension answers NotAClip even for
  // a file that does not exist.
  if (!is_clip_extension(file_extension(path))) return {ClipCheck::NotAClip, {}, {}};
  std::error_code error;
  // `canonical` needs an existing path and removes links and "..", so the folder comparison below
  // sees where the file really lies.
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return {ClipCheck::Missing, {}, error.message()};
  // The extension is tested again on the resolved name, since a link called "a.mp4" may lead to
  // "a.txt".
  if (!std::filesystem::is_regular_file(resolved, error) || !is_clip_extension(file_extension(resolved)))
    return {ClipCheck::NotAClip, {}, {}};
  if (lies_in_known_folder(resolved.parent_path(), folders)) return {ClipCheck::Clip, resolved, {}};
  return {ClipCheck::Outside, {}, {}};
}

bool lies_in_known_folder(const std::filesystem::path& dir, std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    std::error_code error;
    // `dir` is already resolved, so each folder must be too, or a link in its path would make
    // equal places differ. A folder that fails to resolve is passed over and the others still
    // count.
    auto known = std::filesystem::weakly_canonical(folder, error);
    if (!error && lies_within(dir, known)) return true;
  }
  return false;
}

}  // namespace orvex::library
