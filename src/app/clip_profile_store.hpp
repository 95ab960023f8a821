#pragma once
// The clip profile the pages last pushed, kept between runs as one JSON file in the per-user
// data folder, so that a buffer armed before the pages speak (a game in front at start)
// starts from it and their first push finds the encoder as they would set it.
//
// Threads: loaded once at set-up; kept from any thread, the file written on the runtime's
// blocking pool, one write at a time and never an older profile over a newer one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {

// LOCALAPPDATA/Tarnwick/clip_profile.json.
std::filesystem::path default_clip_profile_file();

class ClipProfileStore {
 public:
  ClipProfileStore(std::filesystem::path file, runtime::Runtime& runtime);

  // The kept profile when the file holds one that passes the engine's checks; a file that
  // cannot be read or holds no valid profile is logged and counts as none.
  std::optional<settings::ReplayConfig> load() const;
  // Writes `config` whole (a temporary name renamed over the file, mode 0600); a failure is
  // logged and the file keeps what it held.
  void keep(settings::ReplayConfig config);

 private:
  struct Writes {
    std::mutex mutex;  // held across a write: the writes go one at a time
    std::uint64_t written = 0;
  };

  std::filesystem::path file_;
  runtime::Runtime& runtime_;
  std::atomic<std::uint64_t> issued_{0};
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

}  // namespace orvex::app
