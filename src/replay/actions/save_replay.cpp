// The engine-facing clip save; see save_replay.hpp.
#include "replay/actions/save_replay.hpp"

#include <fmt/format.h>

#include "platform/wide_text.hpp"
#include "replay/chime.hpp"
#include "runtime/drain_group.hpp"

namespace orvex::replay::actions {

runtime::Task<std::expected<std::string, ReplayError>> save_replay_from(runtime::Runtime& runtime,
                                                                          RirovadUrezovOtate& state, SaveSource source,
                                                                          std::optional<std::uint64_t> seconds,
                                                                          bool chime) {
  // Exit waits for the clip while it is written; once exit has begun none is started.
  auto writing = runtime::enter_clip_write();
  if (!writing) co_return std::unexpected(ReplayError::with_text(ReplayErrorKind::MuxFailed, writing.error()));
  std::string prefix = "Replay";
  std::optional<std::uint64_t> start_us;
  RingSnapshot snapshot = source.ring->snapshot_ring();
  if (seconds) {
    prefix = fmt::format("Clip_{}s", *seconds);
    start_us = clip::start_time_for_last(snapshot, *seconds);
  }
  // The ring is held until the clip is written: its newest sound may end the picture.
  auto task = clip::flush_snapshot_to_mp4(runtime, std::move(snapshot), start_us, std::move(prefix),
                                          std::move(source.folder), source.ring.get());
  auto path = co_await std::move(task);
  if (!path) co_return std::unexpected(path.error());
  // The answer and the stored path are text: bytes of a path that are not UTF-8 become U+FFFD.
  std::string text = platform::lossy_utf8(path->string());
  state.last_saved_path.set(text);
  if (chime) play_clip_chime();
  co_return text;
}

runtime::Task<std::expected<std::string, ReplayError>> save_replay(std::shared_ptr<RirovadUrezovOtate> state,
                                                                     std::optional<std::uint64_t> seconds,
                                                                     bool chime) {
  auto source = state->engine.with([](const std::optional<EngineSession>& session) -> std::optional<SaveSource> {
    if (!session) return std::nullopt;
    return SaveSource{session->ring, settings::resolve_output_directory(session->config)};
  });
  if (!source) co_return std::unexpected(ReplayError::plain(ReplayErrorKind::NotRunning));
  auto saving = save_replay_from(*state->context.runtime, *state, std::move(*source), seconds, chime);
  co_return co_await std::move(saving);
}

}  // namespace orvex::replay::actions
