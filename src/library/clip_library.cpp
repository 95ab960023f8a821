// The clip library; see clip_library.hpp.
#include "library/clip_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "library/folders.hpp"
#include "settings/text.hpp"
#include "replay/clip/mp4_reader.hpp"

namespace orvex::library {
namespace {

// The test subtracts instead of adding, so it cannot wrap itself: a sum that would pass the
// maximum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A time before 1970 becomes 0, since the unsigned result could not hold it.
std::uint64_t unix_ms(std::filesystem::file_time_type time) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(time).time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Milliseconds of a movie duration, exactly (a crafted 64-bit duration cannot overflow).
std::uint64_t duration_ms(std::uint64_t duration, std::uint32_t timescale) {
  // A 64-bit duration times 1000 needs up to 74 bits, hence the wider type. The timescale must not
  // be 0; probe_mp4_clip checks that first. A duration of 135000 at 90000 units a second gives
  // 1500 ms.
  unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000 / timescale;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}

std::optional<SavedClip> listed_clip(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  // This follows links, so a link to a regular file is listed under the link's own name. Folders
  // and broken links are skipped.
  if (!std::filesystem::is_regular_file(entry.path(), error)) return std::nullopt;
  auto extension = file_extension(entry.path());
  if (!is_clip_extension(extension)) return std::nullopt;
  SavedClip clip;
  clip.size_bytes = entry.file_size(error);
  // A clip whose size cannot be read is left out, while one whose time cannot be read stays with
  // time 0 and so sorts last.
  if (error) return std::nullopt;
  auto written = entry.last_write_time(error);
  clip.modified_unix_ms = error ? 0 : unix_ms(written);
  // Only MP4 files are opened, in any letter case; other clip types keep the default facts.
  if (ascii_lower(*extension) == "mp4") clip.facts = probe_mp4_clip(entry.path(), clip.size_bytes);
  clip.file_name = entry.path().filename().string();
  clip.file_path = entry.path().string();
  return clip;
}

}  // namespace

const char* poster_state_name(SavedClip::Poster state) {
  // The order must match the values of SavedClip::Poster, which index this array directly. A new
  // state needs its name here, or the lookup reads past the end.
  constexpr const char* kNames[] = {"none", "ready", "pending", "failed"};
  return kNames[static_cast<int>(state)];
}

nlohmann::ordered_json clip_library_json(const ClipLibrary& library) {
  // Starting from an explicit array makes an empty library give [] and not null. In each clip,
  // poster_path is null unless the poster is ready.
  nlohmann::ordered_json clips = nlohmann::ordered_json::array();
  for (const auto& c : library.clips)
    clips.push_back({{"file_name", c.file_name},
                     {"file_path", c.file_path},
                     {"size_bytes", c.size_bytes},
                     {"modified_unix_ms", c.modified_unix_ms},
                     {"duration_secs", c.facts.duration_secs},
                     {"width", c.facts.width},
                     {"height", c.facts.height},
                     {"fps", c.facts.fps},
                     {"poster_state", poster_state_name(c.poster)},
                     {"poster_path", c.poster == SavedClip::Poster::Ready ? nlohmann::ordered_json(c.poster_path)
                                                                           : nlohmann::ordered_json()}});
  return {{"folder_path", library.folder_path}, {"total_bytes", library.total_bytes}, {"clips", std::move(clips)}};
}

// Never reports an error: facts found before a step fails are kept and the rest stay at their
// defaults. A movie without a video track, for example, still gets its duration.
MediaFacts probe_mp4_clip(const std::filesystem::path& path, std::uint64_t size) {
  MediaFacts facts;
  auto source = replay::clip::file_source(path, size);
  if (!source) return facts;
  auto movie = replay::clip::read_movie_summary(**source);
  if (!movie || movie->timescale == 0) return facts;
  auto ms = duration_ms(movie->duration, movie->timescale);
  // Whole seconds and the remainder are converted apart: 12345 ms gives 12 + 0.345.
  facts.duration_secs = static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
  const auto& tracks = movie->tracks;
  // The first track with the video handler is used; later ones are ignored.
  auto video = std::ranges::find(tracks, "vide", &replay::clip::TrackInfo::handler);
  if (video == tracks.end()) return facts;
  // The size from the AVC configuration wins over the track's own when there is one.
  facts.width = video->avc ? video->avc->width : video->width;
  facts.height = video->avc ? video->avc->height : video->height;
  // The video's frames over the video's own length: a sound track that runs on after the
  // picture ends (a render that stopped drawing) does not thin out the rate.
  double seconds = facts.duration_secs;
  // Without a usable track length the movie's duration stays as the divisor.
  if (video->timescale != 0 && video->duration != 0) seconds = static_cast<double>(video->duration) / video->timescale;
  // Lengths of 0.05 s or less leave the rate at its default, which also rules out dividing by
  // zero. 300 frames over 10.01 s give 29.97, rounded to 30. The upper bound keeps the conversion
  // within 32 bits, because an out-of-range one is undefined.
  if (video->sample_count > 0 && seconds > 0.05)
    facts.fps = static_cast<std::uint32_t>(std::min(std::round(video->sample_count / seconds), 4294967295.0));
  return facts;
}

// A missing or blank directory means the default clips folder. One unreadable file only drops out
// of the list, but a folder that cannot be listed fails the whole call.
std::expected<ClipLibrary, std::string> list_saved_clips(const std::optional<std::string>& directory) {
  auto chosen = std::string(settings::trim_white_space(directory.value_or("")));
  std::filesystem::path folder = chosen.empty() ? default_clips_folder() : std::filesystem::path(chosen);
  ClipLibrary library{folder.string(), 0, {}};
  auto listed = for_each_entry(folder, [&](const std::filesystem::directory_entry& entry) {
    if (auto clip = listed_clip(entry)) {
      // Must come before the push_back, which moves the clip away.
      library.total_bytes = saturating_add(library.total_bytes, clip->size_bytes);
      library.clips.push_back(std::move(*clip));
    }
  });
  if (!listed) return std::unexpected("Failed to read clip folder: " + listed.error());
  // Newest first; clips with equal times keep the order in which the folder listed them.
  std::ranges::stable_sort(library.clips, std::greater<>{}, &SavedClip::modified_unix_ms);
  return library;
}

// check_known_clip decides first whether the path may be deleted at all. A missing file gets the
// system's reason, and every other refusal shares one text.
std::expected<void, std::string> delete_saved_clip(const std::string& path,
                                                   std::span<const std::filesystem::path> clip_folders) {
  auto checked = check_known_clip(path, clip_folders);
  if (checked.check == ClipCheck::Missing) return std::unexpected("Failed to delete clip: " + checked.system_error);
  if (checked.check != ClipCheck::Clip) return std::unexpected("Refusing to delete non-video file");
  // A link goes itself, never the clip it points to, and only from a known folder.
  std::filesystem::path doomed = checked.resolved;
  std::error_code error;
  // The test is made on the path as given, because the resolved one has its links already
  // followed.
  if (const std::filesystem::path given(path); std::filesystem::is_symlink(given, error)) {
    // Only the parent is resolved; resolving the whole path would follow the link to its target.
    // The link's own folder is checked here because the earlier check worked on the resolved file.
    auto folder = std::filesystem::canonical(given.parent_path(), error);
    if (error || !lies_in_known_folder(folder, clip_folders))
      return std::unexpected("Refusing to delete non-video file");
    doomed = folder / given.filename();
  }
  if (!std::filesystem::remove(doomed, error) || error)
    return std::unexpected("Failed to delete clip: " + error.message());
  return {};
}

std::expected<OpenClip, std::string> open_clip_file(const std::string& path,
                                                    std::span<const std::filesystem::path> clip_folders) {
  auto checked = check_known_clip(path, clip_folders);
  if (checked.check != ClipCheck::Clip) return std::unexpected("Clip file not found: " + path);
  // Opens the resolved path that was checked, not the one given. UniqueFd owns the descriptor, so
  // each error return below closes it.
  OpenClip clip{runtime::UniqueFd(::open(checked.resolved.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (!clip.file.is_open()) return std::unexpected("Failed reading clip bytes: " + std::generic_category().message(errno));
  // The size of the file opened (not of whatever the path names by now); a file that grows
  // past it later is sent as it was.
  struct stat st {};
  if (::fstat(clip.file.get(), &st) != 0)
    return std::unexpected("Failed reading clip metadata: " + std::generic_category().message(errno));
  clip.size = static_cast<std::uint64_t>(st.st_size);
  // A clip of exactly the limit still passes. The check comes before anything is read, so an
  // oversized file costs only the open.
  if (clip.size > kMaxClipReadBytes) return std::unexpected("Clip exceeds 50 MB social upload limit. Trim it first.");
  return clip;
}

}  // namespace orvex::library
