// platform/sound.hpp on the virtual desktop: sounds are recorded, and written to a folder
// when a developer asks. Any thread.
#include "platform/sim/sound_sim.hpp"
#include "runtime/replace_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace orvex::platform::sim {
namespace {

struct Played {
  std::mutex mutex;
  std::deque<PlayedSound> sounds;
};

Played& played() {
  static Played p;
  return p;
}

// Writes the sound under a temporary name and renames it, so a reader never sees half a file.
std::optional<std::filesystem::path> write_sound(std::span<const std::uint8_t> wav) {
  const char* dir = std::getenv("ORVEX_SOUND_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  static std::atomic<std::uint64_t> next{0};
  const std::filesystem::path folder(dir);
  const auto name = fmt::format("sound-{}-{}.wav", ::getpid(), next++);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  using std::filesystem::perms;
  if (!runtime::replace_file(folder / name, wav, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read))
    return std::nullopt;
  return folder / name;
}

}  // namespace

std::vector<PlayedSound> played_sounds() {
  auto& p = played();
  std::lock_guard lock(p.mutex);
  return {p.sounds.begin(), p.sounds.end()};
}

}  // namespace orvex::platform::sim

namespace orvex::platform {

bool play_sound(std::span<const std::uint8_t> wav, std::uint32_t flags) {
  sim::PlayedSound sound{.bytes = wav.size(), .flags = flags, .file = sim::write_sound(wav)};
  auto& p = sim::played();
  std::lock_guard lock(p.mutex);
  p.sounds.push_back(std::move(sound));
  if (p.sounds.size() > sim::kMaxPlayedSounds) p.sounds.pop_front();
  return true;
}

}  // namespace orvex::platform
