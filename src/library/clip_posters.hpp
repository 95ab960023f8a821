#pragma once
// Clip posters made by the back end: one 320 x 180 JPEG per clip file (its path, size and
// time), decoded from the clip's H.264 track at min(0.25 s, 0.2 x its duration) by
// libavcodec, kept in the "posters" folder of the data folder across runs and served to
// pages as a local file. The listing names a poster that is ready and queues the missing
// ones; one worker on the blocking pool makes them in listing order.
//
// Threads: make_poster is blocking file work for any thread; PosterQueue is shared by the
// listing's jobs and its worker under one lock.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>

#include "library/clip_library.hpp"

namespace orvex::library {

inline constexpr int kPosterWidth = 320;
inline constexpr int kPosterHeight = 180;
// A clip this short or shorter gets no poster: its video's own first frame shows.
inline constexpr double kPosterMinSecs = 0.15;

// "posters" in the data folder.
std::filesystem::path posters_folder();

// Why a poster was not made: a kind of file this decoder does not read (not a plain MP4,
// no H.264 track, pictures other than 8-bit 4:2:0), or an H.264 clip whose frame did not
// decode (or whose poster could not be written).
struct PosterError {
  bool unsupported = false;
  std::string text;
};

// Decodes the clip's poster frame and writes it as a JPEG at `out` (whole or not at all).
std::expected<void, PosterError> make_poster(const std::filesystem::path& clip, std::uint64_t size,
                                             double duration_secs, const std::filesystem::path& out);

// A poster to make, or made: the clip as listed and where its poster goes.
struct PosterJob {
  std::string file_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_ms = 0;
  double duration_secs = 0;
  std::filesystem::path poster;
};

class PosterQueue {
 public:
  // `run` starts the worker (given the drain function) on another thread; `made` tells
  // each finished job: Ready, Failed, or None for a kind of clip the page draws itself.
  using Runner = std::function<void(std::function<void()> drain)>;
  using Made = std::function<void(const PosterJob& job, SavedClip::Poster result)>;
  PosterQueue(std::filesystem::path folder, Runner run, Made made);

  // Fills the poster state of the listed clips: ready with its path, pending while it is
  // being made (`made` follows), failed or none as it ended in this run; the missing ones
  // are queued. Then removes the posters in the folder that no listed clip names.
  void attach(ClipLibrary& library);
  // Removes the poster of the clip at `clip_path` as last listed (the clip was deleted).
  void forget(const std::string& clip_path);
  // Makes the queued posters one by one until none is left (the worker's body).
  void drain();

 private:
  void drop_unnamed(const std::map<std::string, std::filesystem::path>& listed);
  std::filesystem::path folder_;
  Runner run_;
  Made made_;
  std::mutex mutex_;
  std::deque<PosterJob> queue_;        // under mutex_, in listing order
  std::set<std::filesystem::path> queued_;  // under mutex_: queued or being made
  std::map<std::filesystem::path, SavedClip::Poster> settled_;  // under mutex_: none made this run
  std::map<std::string, std::filesystem::path> listed_;  // under mutex_: each clip's poster, last listing
  bool running_ = false;                // under mutex_: a drain is on
};

}  // namespace orvex::library
