// The engine-facing clip save; see save_replay.hpp.
#include "replay/clip/save_replay.hpp"

#include <fmt/format.h>

#include "replay/chime.hpp"

namespace orvex::replay::clip {

// Takes one ring snapshot, writes it out as an MP4 and records the resulting path. The start time
// is worked out from that same snapshot before it is moved into the write, so both see the same
// samples; without `seconds` no start is passed. The path is published and the chime played only
// after the write succeeded.
runtime::Task<std::expected<std::string, ReplayError>> save_replay_from(runtime::Runtime& runtime,
                                                                          RirovadUrezovOtate& state, SaveSource source,
                                                                          std::optional<std::uint64_t> seconds,
                                                                          bool chime) {
  std::string prefix = "Replay";
  std::optional<std::uint64_t> start_us;
  RingSnapshot snapshot = source.ring->snapshot_ring();
  if (seconds) {
    prefix = fmt::format("Clip_{}s", *seconds);
    start_us = start_time_for_last(snapshot, *seconds);
  }
  auto task = flush_snapshot_to_mp4(runtime, std::move(snapshot), start_us, std::move(prefix), std::move(source.folder));
  auto path = co_await std::move(task);
  if (!path) co_return std::unexpected(path.error());
  std::string text = path->string();
  state.last_saved_path.set(text);
  if (chime) play_clip_chime();
  co_return text;
}

}  // namespace orvex::replay::clip
