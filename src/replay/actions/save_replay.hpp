#pragma once
// The save behind the replay hotkey and `save_instant_replay`, from the point where the
// running engine has handed over its ring and its clips folder (the engine looks those up
// under its own mutex and lets it go before calling this).
//
// Threads: a task on the runtime's workers; the write itself runs on the blocking pool and
// the last-saved-path lock is taken only to store the path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "replay/clip/clip_writer.hpp"
#include "replay/engine/state.hpp"

namespace orvex::replay::actions {

// What a save takes from the running engine.
struct SaveSource {
  std::shared_ptr<GopRingBuffer> ring;
  std::filesystem::path folder;  // the running profile's clips folder
};

// Saves the whole buffer ("Replay") or its last `seconds` ("Clip_{n}s"). On success the
// path becomes the state's last saved path and the chime plays when `chime` is set; a
// failure changes neither.
runtime::Task<std::expected<std::string, ReplayError>> save_replay_from(runtime::Runtime& runtime,
                                                                          RirovadUrezovOtate& state, SaveSource source,
                                                                          std::optional<std::uint64_t> seconds,
                                                                          bool chime);

// The save of the running engine: its ring and its own settings' clips folder, read under
// the engine lock, then `save_replay_from`. NotRunning when the engine is stopped.
runtime::Task<std::expected<std::string, ReplayError>> save_replay(std::shared_ptr<RirovadUrezovOtate> state,
                                                                     std::optional<std::uint64_t> seconds,
                                                                     bool chime);

}  // namespace orvex::replay::actions
