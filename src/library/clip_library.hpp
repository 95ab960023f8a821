#pragma once
// The clip library: the clips folder's listing with each MP4's picture size, frame rate and
// duration read from its movie box (and a fragmented file's fragments), and the deletion
// and reading of one clip a page names.
//
// Threads: blocking file work, meant for the runtime's blocking pool; no shared state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/byte_buffer.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::library {

struct MediaFacts {
  double duration_secs = 0;
  std::uint16_t width = 1920;
  std::uint16_t height = 1080;
  std::uint32_t fps = 60;
};

struct SavedClip {
  std::string file_name;
  std::string file_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_ms = 0;
  MediaFacts facts;
  // The back end's poster (clip_posters.hpp): none made for this kind of clip, ready (its
  // file), being made, or none could be made.
  enum class Poster { None, Ready, Pending, Failed } poster = Poster::None;
  std::string poster_path;
};

struct ClipLibrary {
  std::string folder_path;
  std::uint64_t total_bytes = 0;
  std::vector<SavedClip> clips;  // newest first
};

nlohmann::ordered_json clip_library_json(const ClipLibrary& library);
// The page's name of a poster state: "none", "ready", "pending" or "failed".
const char* poster_state_name(SavedClip::Poster state);

// What the movie box and fragments tell of a clip of `size` bytes; the defaults for what they do not.
MediaFacts probe_mp4_clip(const std::filesystem::path& path, std::uint64_t size);

// Lists the clip files of `directory` (blank or absent: the default clips folder).
std::expected<ClipLibrary, std::string> list_saved_clips(const std::optional<std::string>& directory);

// The clips folders the back end knows: the default one and the two profiles' folders.
// Deleting and reading act only on clips inside them.
std::expected<void, std::string> delete_saved_clip(const std::string& path,
                                                   std::span<const std::filesystem::path> clip_folders);

inline constexpr std::uint64_t kMaxClipReadBytes = 52'428'800;
// A known clip opened for the page to read: its descriptor and its size (at most
// kMaxClipReadBytes), so its bytes can be sent as they are read.
struct OpenClip {
  runtime::UniqueFd file;
  std::uint64_t size = 0;
};
std::expected<OpenClip, std::string> open_clip_file(const std::string& path,
                                                    std::span<const std::filesystem::path> clip_folders);

}  // namespace orvex::library
