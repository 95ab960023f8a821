// Per-process loopback capture threads. Each runs on its own thread with its own stream
// objects; the activation completes on another thread and touches only its signal.
#include "replay/audio/process_loopback.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio.hpp"
#include "platform/wide_text.hpp"
#include "platform/windows.hpp"
#include "replay/audio/capture_drain.hpp"
#include "replay/audio/step_error.hpp"
#include "replay/capture/unicode_case.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "settings/text.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using platform::system_error_text;
using Clock = std::chrono::steady_clock;

// Compared with lower-cased image names, so entries must be lower case. Only the foreground choice
// consults this list; a configured game process may name any of these. Discord is listed because
// it has a source of its own and would otherwise be captured twice.
const std::string kExcluded[] = {"discord.exe",    "discordptb.exe",          "discordcanary.exe",
                                 "explorer.exe",   "searchhost.exe",          "shellexperiencehost.exe",
                                 "applicationframehost.exe"};
const std::string kDiscordNames[] = {"discord.exe", "discordptb.exe", "discordcanary.exe"};

// A configured process name, unless it is absent, blank or "auto".
std::optional<std::string> configured(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto t = settings::trim_white_space(*name);
  // "  Auto " counts as unset, like a blank name. Other names keep their letter case here, as
  // `find_process_by_name` lowers it.
  if (t.empty() || capture::lower_case(t) == "auto") return std::nullopt;
  return std::string(t);
}

std::optional<std::uint32_t> foreground_target() {
  const auto window = platform::foreground_window();
  if (window == platform::kNullWindow) return std::nullopt;
  const auto pid = platform::window_process_id(window);
  if (pid == 0 || pid == platform::current_process_id()) return std::nullopt;
  const auto image = query_process_image_name(pid);
  // Without an image name the exclusions cannot be checked, so such a process is not chosen.
  if (!image) return std::nullopt;
  const auto lower = capture::lower_case(*image);
  for (const auto& excluded : kExcluded)
    if (lower == excluded) return std::nullopt;
  return pid;
}

// Must agree with the choice in the mixer's `for_each_mixed`: a source streaming while the mixer
// ignores it would only fill its queue.
bool active(bool game, const settings::AudioCaptureConfig& c) {
  return !c.desktop_enabled && (game ? c.game_enabled : c.discord_enabled);
}

// Owned jointly by the waiting thread and the completion callback, so a callback that arrives
// after the wait has given up still finds a live mutex. `done` is read and written under `mutex`.
struct ActivationSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Members are destroyed in reverse order, so the capture client goes before the audio client it
// came from. Keep `client` first.
struct LoopbackStream {
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<CaptureClient> capture;
  std::unique_ptr<StreamDecoder> decoder;
};


// Waits for the activation to complete, at most 3 s, ending early on the stop.
bool wait_activation(ActivationSignal& signal, const StopFlag& stop) {
  const auto deadline = Clock::now() + 3s;
  std::unique_lock lock(signal.mutex);
  // The stop flag notifies its own condition variable, not this one, so the wait runs in slices of
  // at most 50 ms to notice a stop. The last slice is cut to the time left. The loop also absorbs
  // spurious wake-ups.
  while (!signal.done && !stop.is_set() && Clock::now() < deadline)
    signal.cv.wait_for(lock, std::min<Clock::duration>(50ms, deadline - Clock::now()));
  return signal.done;
}

std::expected<std::unique_ptr<AudioClient>, std::string> activate(std::uint32_t pid, const StopFlag& stop) {
  auto signal = std::make_shared<ActivationSignal>();
  auto operation = activate_process_loopback(pid, PROCESS_LOOPBACK_INCLUDE_TREE, [signal]() noexcept {
    {
      std::lock_guard lock(signal->mutex);
      signal->done = true;
    }
    signal->cv.notify_all();
  });
  // Two failures meet here: the call returned an error, or it succeeded with a null operation,
  // which is reported as E_POINTER.
  if (!operation || !*operation)
    return step_failed("ActivateAudioInterfaceAsync", operation ? platform::E_POINTER : operation.error());
  // Also reached when the stop cut the wait short; the caller's back-off then ends at once, so the
  // stop is not delayed.
  if (!wait_activation(*signal, stop)) return std::unexpected(std::string("Process loopback activation timed out"));
  // Two results need checking: whether the outcome could be fetched, and then whether the
  // activation itself succeeded. The client may be used only after both, and after the null check.
  auto result = (*operation)->activate_result();
  if (!result) return step_failed("GetActivateResult", result.error());
  if (platform::failed(result->activate_result))
    return std::unexpected(fmt::format("Process loopback HR: {}", system_error_text(result->activate_result)));
  if (!result->client) return std::unexpected(std::string("Process loopback returned null interface"));
  return std::move(result->client);
}

std::expected<LoopbackStream, std::string> open_loopback(std::uint32_t pid, const StopFlag& stop) {
  LoopbackStream s;
  auto client = activate(pid, stop);
  if (!client) return std::unexpected(client.error());
  s.client = std::move(*client);
  // The format is dictated rather than asked for, and the conversion flags below let the audio
  // engine resample to it. The decoder created at the end must describe the same layout: two
  // channels, 32-bit float, `kMixRate`.
  const WaveFormat format{WAVE_FORMAT_IEEE_FLOAT, 2, kMixRate, 32, false};
  const std::uint32_t flags =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  if (auto hr = s.client->initialize(flags, 1'000'000, format); platform::failed(hr))
    return step_failed("Process IAudioClient::Initialize", hr);
  // WASAPI hands out the capture service only on an initialized client, so this step has to stay
  // after `initialize`.
  auto capture = s.client->capture_client();
  if (!capture) return step_failed("Process GetService IAudioCaptureClient", capture.error());
  s.capture = std::move(*capture);
  if (auto hr = s.client->start(); platform::failed(hr)) return step_failed("Process IAudioClient::Start", hr);
  s.decoder = std::make_unique<StreamDecoder>(CaptureFormat{2, kMixRate, 32, true});
  return s;
}

// Streams until the stop, a disabled source, another target or a failed drain (its text).
std::expected<void, std::string> stream_target(bool game, std::uint32_t pid, LoopbackStream& s, SourceContext& ctx) {
  auto checked = Clock::now();
  while (!ctx.stop->is_set()) {
    const auto config = ctx.config->get();
    // An empty result means an orderly end: the caller stops the stream and looks again without a
    // back-off. Only the drain failure below returns an error.
    if (!active(game, config)) return {};
    if (Clock::now() - checked > 2s) {
      checked = Clock::now();
      // Finding no target keeps the current stream, so switching briefly to an excluded window
      // such as Explorer does not interrupt the game's sound. Only a different, valid process ends
      // it.
      if (auto target = resolve_loopback_target(game, config); target && *target != pid) return {};
    }
    if (auto drained = drain_capture_packets(*s.capture, *s.decoder, *ctx.queue, ctx.epoch); !drained)
      return std::unexpected(drained.error());
    ctx.stop->sleep_for(8ms);
  }
  return {};
}

}  // namespace

std::optional<std::string> query_process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto path = platform::process_image_path(pid, 512);
  if (!path || path->empty()) return std::nullopt;
  const auto utf8 = platform::utf8_from_utf16(*path);
  const auto cut = utf8.find_last_of("\\/");
  // The name is a view into `utf8` and is copied on return. "C:\Games\Game.exe" yields "Game.exe",
  // and a path without a separator is used whole.
  const auto name = settings::trim_white_space(cut == std::string::npos ? utf8 : std::string_view(utf8).substr(cut + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::uint32_t> find_process_by_name(std::span<const std::string> names) {
  auto pids = platform::enum_processes(2048);
  if (!pids) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto& n : names) wanted.push_back(capture::lower_case(n));
  const auto self = platform::current_process_id();
  for (const auto pid : *pids) {
    if (pid == 0 || pid == self) continue;
    const auto image = query_process_image_name(pid);
    // A process whose name cannot be read is passed over rather than ending the search.
    if (!image) continue;
    const auto lower = capture::lower_case(*image);
    for (const auto& w : wanted)
      if (lower == w) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> resolve_loopback_target(bool game, const settings::AudioCaptureConfig& config) {
  const auto name = configured(game ? config.game_process : config.discord_process);
  // A configured name that is not running gives no target; there is no fallback to the foreground
  // window or the Discord names.
  if (name) return find_process_by_name(std::span(&*name, 1));
  if (game) return foreground_target();
  return find_process_by_name(kDiscordNames);
}

void run_process_loopback(bool game, SourceContext ctx) {
  while (!ctx.stop->is_set()) {
    const auto config = ctx.config->get();
    if (!active(game, config)) {
      // Repeated at every idle poll, so sound left from the last stream does not stay queued while
      // the source is off.
      ctx.queue->clear();
      ctx.stop->sleep_for(160ms);
      continue;
    }
    const auto pid = resolve_loopback_target(game, config);
    if (!pid) {
      ctx.stop->sleep_for(1s);
      continue;
    }
    auto stream = open_loopback(*pid, *ctx.stop);
    // Failure to open and failure while streaming are folded into one result, so both take the
    // same logged back-off of 1 s.
    auto ended = stream ? stream_target(game, *pid, *stream, ctx)
                        : std::expected<void, std::string>(std::unexpected(stream.error()));
    // Success implies that the stream was opened, so dereferencing it is valid here. Looping at
    // once lets a changed target be opened without delay.
    if (ended) {
      (void)stream->client->stop();
      continue;
    }
    log::debug(log::target::audio_capture, "Process loopback ({}) ended: {}", *pid, ended.error());
    ctx.stop->sleep_for(1s);
  }
}

}  // namespace orvex::replay::audio
