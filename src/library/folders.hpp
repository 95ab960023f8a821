#pragma once
// The library's file rules: the one extension rule of the subsystem, the clip kinds, the
// per-user data folder with its fonts and projects folders, and the check that a path a
// page sends names a clip inside the clips folders the back end knows.
//
// Threads: pure functions over the file system; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::library {

// The text after the last dot of the file name; none for a name without a dot, one whose
// only dot is its first character, and "..".
std::optional<std::string> file_extension(const std::filesystem::path& path);

// "mp4" or "webm" in any ASCII case.
bool is_clip_extension(const std::optional<std::string>& extension);

std::string ascii_lower(std::string text);

// The clips folder of the built-in default profile.
std::filesystem::path default_clips_folder();

// `Tarnwick` in LOCALAPPDATA (in the default clips folder without it), and its folders.
std::filesystem::path data_folder();
std::filesystem::path fonts_folder();
std::filesystem::path projects_folder();

// Calls `visit` for every entry of `folder` (not its subfolders) that the enumeration
// reports without an error. A folder that cannot be examined (a missing one) has no
// entries; one whose enumeration cannot start answers the system's text.
std::expected<void, std::string> for_each_entry(const std::filesystem::path& folder,
                                                const std::function<void(const std::filesystem::directory_entry&)>& visit);

// Milliseconds since the Unix epoch now; 0 before 1970.
std::uint64_t unix_millis_now();

enum class ClipCheck { Clip, NotAClip, Missing, Outside };

// Whether `path` (links followed) is an existing regular file with a clip extension that
// lies inside one of `folders`; the resolved path when it is.
struct CheckedClip {
  ClipCheck check = ClipCheck::Missing;
  std::filesystem::path resolved;
  std::string system_error;  // the text for Missing
};
CheckedClip check_known_clip(const std::string& path, std::span<const std::filesystem::path> folders);
// Whether the resolved folder `dir` is one of `folders` (resolved) or lies below one.
bool lies_in_known_folder(const std::filesystem::path& dir, std::span<const std::filesystem::path> folders);

}  // namespace orvex::library
