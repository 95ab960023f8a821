// The kept clip profile; see clip_profile_store.hpp.
#include "app/clip_profile_store.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "library/folders.hpp"
#include "replay/profile/config_rules.hpp"
#include "replay/replay_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/replace_file.hpp"
#include "settings/record.hpp"

namespace orvex::app {

std::filesystem::path default_clip_profile_file() { return library::data_folder() / "clip_profile.json"; }

ClipProfileStore::ClipProfileStore(std::filesystem::path file, runtime::Runtime& runtime)
    : file_(std::move(file)), runtime_(runtime) {}

std::optional<settings::ReplayConfig> ClipProfileStore::load() const {
  std::ifstream in(file_, std::ios::binary);
  // A file that cannot be opened counts as no profile, without a log line.
  if (!in) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The last argument turns parse exceptions off: bad text gives a discarded value, which the
  // warning below tells apart from JSON of the wrong shape.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  auto profile = settings::read_replay_config(value);
  if (!profile) {
    log::warn(log::target::startup, "the kept clip profile in {} is not one: {}", file_.string(),
              value.is_discarded() ? std::string("not JSON") : profile.error());
    return std::nullopt;
  }
  if (auto valid = replay::validate_replay_config(*profile); !valid) {
    log::warn(log::target::startup, "the kept clip profile in {} is refused: {}", file_.string(),
              replay::display_replay_error(valid.error()));
    return std::nullopt;
  }
  log::info(log::target::startup, "the buffer starts from the clip profile kept in {}", file_.string());
  return std::move(*profile);
}

void ClipProfileStore::keep(settings::ReplayConfig config) {
  // Numbered on the caller's thread before the job is queued, so the number follows the order of
  // the calls, whichever job runs first. The first call gets 1, above the starting 0 of written.
  const auto order = issued_.fetch_add(1) + 1;
  // The job holds copies of the path and the shared write state, not this, so it does not depend
  // on the store still existing.
  runtime_.spawn_blocking([file = file_, writes = writes_, order, config = std::move(config)] {
    std::lock_guard lock(writes->mutex);
    // If job 2 runs before job 1, written is 2 and job 1 stops here.
    if (order < writes->written) return;  // a newer profile is already in the file
    // Set before the write is tried, so even when this write fails an older profile cannot follow
    // it into the file.
    writes->written = order;
    const auto text = settings::compact_text(settings::replay_config_json(config));
    std::error_code error;
    // A folder that already exists is no error; a real failure skips the replacement and ends in
    // the warning below.
    std::filesystem::create_directories(file.parent_path(), error);
    if (!error) {
      if (auto replaced = runtime::replace_file(file, text); !replaced) error = replaced.error();
    }
    if (error)
      log::warn(log::target::commands, "the clip profile could not be kept in {}: {}", file.string(), error.message());
  });
}

}  // namespace orvex::app
