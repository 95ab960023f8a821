#pragma once
// The editor's files: videos the page rendered, stored in a clips folder, and the editor
// projects, one opaque JSON text per file in the per-user projects folder.
//
// Threads: `save_rendered_edit` is blocking file work for the blocking pool; the project
// functions are small and run on the UI thread. No shared state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::library {

// The largest rendered edit taken. It reaches the command as the bytes of a form's part
// (a page's call with bytes is posted as a form), whose cap leaves room for this and the
// call's JSON arguments.
inline constexpr std::size_t kMaxRenderedEditBytes = std::size_t{384} * 1024 * 1024;

// Writes the bytes as "Edited_{stem}_{ms}.{mp4|webm}" into `output_directory` (blank or
// absent: the default clips folder; else an absolute path) and answers the path. The bytes
// must begin as the named container does: an MP4's first box "ftyp", WebM's EBML header.
std::expected<std::string, std::string> save_rendered_edit(std::span<const std::uint8_t> bytes,
                                                           const std::string& project_name,
                                                           const std::string& extension,
                                                           const std::optional<std::string>& output_directory);

std::expected<void, std::string> save_editor_project(const std::string& project_id, const std::string& json_data);
std::expected<std::vector<std::string>, std::string> list_editor_projects();
std::expected<void, std::string> delete_editor_project(const std::string& project_id);

// Writes `bytes` to `path` under a temporary name first, replacing an existing file; the
// error is the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace orvex::library
