// The editor's files; see editor_store.hpp.
#include "library/editor_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "library/folders.hpp"
#include "platform/wide_text.hpp"
#include "settings/text.hpp"
#include "replay/clip/file_stem.hpp"
#include "replay/clip/output_file.hpp"

namespace orvex::library {
namespace {

using replay::clip::sanitize_file_stem;

// create_directories returns false for a folder that already exists, so the error code is tested
// and not the result.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::filesystem::path project_file(const std::string& stem) { return projects_folder() / (stem + ".json"); }

// Whether the bytes begin as a file of the container `kind` ("mp4" or "webm") does.
bool begins_as(std::string_view kind, std::span<const std::uint8_t> bytes) {
  // A WebM file opens with the four-byte EBML mark. An MP4 opens with a four-byte box size, which
  // varies, followed by "ftyp", so the comparison starts at byte 4 and needs eight bytes. Only the
  // beginning is looked at; the rest is not parsed.
  constexpr std::uint8_t kEbml[] = {0x1A, 0x45, 0xDF, 0xA3};
  constexpr std::uint8_t kFileType[] = {'f', 't', 'y', 'p'};
  if (kind == "webm") return bytes.size() >= 4 && std::ranges::equal(bytes.first(4), kEbml);
  return bytes.size() >= 8 && std::ranges::equal(bytes.subspan(4, 4), kFileType);
}

// The lossy conversion replaces what is not valid UTF-8, so text that comes back unchanged was
// valid.
bool is_utf8(const std::string& text) { return platform::lossy_utf8(text) == text; }

// A view and not a copy: `text` has to outlive the span.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Commits only after the whole write has succeeded; a failure to create or write returns before
// that. Font imports, rendered edits and projects are all written through here.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = replay::clip::OutputFile::create(path, 1 << 20);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  auto committed = file->commit(true);
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// Checks the size, folder and content before it creates the folder, so a refused edit leaves
// nothing on disk. Returns the full path of the new file.
std::expected<std::string, std::string> save_rendered_edit(std::span<const std::uint8_t> bytes,
                                                           const std::string& project_name,
                                                           const std::string& extension,
                                                           const std::optional<std::string>& output_directory) {
  if (bytes.empty()) return std::unexpected("Rendered output is empty");
  if (bytes.size() > kMaxRenderedEditBytes) return std::unexpected("Rendered output exceeds 384 MB limit");
  // A directory of nothing but white space counts as not given, and the default clips folder is
  // used.
  auto chosen = std::string(settings::trim_white_space(output_directory.value_or("")));
  std::filesystem::path folder = chosen.empty() ? default_clips_folder() : std::filesystem::path(chosen);
  // A relative folder would land wherever the program happens to run.
  if (!folder.is_absolute()) return std::unexpected("Output folder must be an absolute path");
  // Every extension other than "mp4", in either case, is taken as WebM. The bytes have to agree,
  // so MP4 data sent with the extension "mov" is refused as not being WebM.
  std::string kind = ascii_lower(extension) == "mp4" ? "mp4" : "webm";
  if (!begins_as(kind, bytes)) return std::unexpected(kind == "mp4" ? "Rendered output is not an MP4 file"
                                                                    : "Rendered output is not a WebM file");
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  auto stem = sanitize_file_stem(project_name);
  auto ms = unix_millis_now();
  // The time in milliseconds keeps repeated exports of one project apart: "trip" at 1700000000000
  // gives "Edited_trip_1700000000000.mp4". A name with nothing left after cleaning drops out
  // together with its underscore.
  auto name = stem.empty() ? fmt::format("Edited_{}.{}", ms, kind) : fmt::format("Edited_{}_{}.{}", stem, ms, kind);
  auto path = folder / name;
  if (auto written = replace_file(path, bytes); !written) return std::unexpected(written.error());
  return path.string();
}

// The text is stored as given, without being parsed. Saving again under the same ID replaces the
// file, and so does another ID that cleans to the same stem.
std::expected<void, std::string> save_editor_project(const std::string& project_id, const std::string& json_data) {
  auto stem = sanitize_file_stem(project_id);
  if (stem.empty()) return std::unexpected("Invalid project ID");
  if (auto made = make_folder(projects_folder()); !made) return made;
  return replace_file(project_file(stem), text_bytes(json_data));
}

// Returns the contents of the project files, not their names, in the order the folder gives them.
std::expected<std::vector<std::string>, std::string> list_editor_projects() {
  std::vector<std::string> projects;
  auto listed = for_each_entry(projects_folder(), [&](const std::filesystem::directory_entry& entry) {
    auto extension = file_extension(entry.path());
    std::error_code error;
    if (!extension || ascii_lower(*extension) != "json" || !std::filesystem::is_regular_file(entry.path(), error))
      return;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read straight from the stream's buffer, so `in` is false here mainly when the
    // file could not be opened. Such a file, or one that is not UTF-8, is left out without failing
    // the listing.
    if (in && !in.bad() && is_utf8(text)) projects.push_back(std::move(text));
  });
  if (!listed) return std::unexpected(listed.error());
  return projects;
}

std::expected<void, std::string> delete_editor_project(const std::string& project_id) {
  auto stem = sanitize_file_stem(project_id);
  // save_editor_project() refuses an ID like this, so no file can exist under it and there is
  // nothing to delete.
  if (stem.empty()) return {};
  std::error_code error;
  auto path = project_file(stem);
  if (!std::filesystem::exists(path, error)) return {};
  // If the file vanishes after the check above, remove returns false without an error, and the
  // deletion still counts as done.
  if (!std::filesystem::remove(path, error) && error) return std::unexpected(error.message());
  return {};
}

}  // namespace orvex::library
