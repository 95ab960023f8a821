// The desktop and microphone capture threads. Each runs on its own thread with its own
// stream objects; it reads the shared settings by copy and the stop flag without a lock.
#include "replay/audio/endpoint_capture.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/wide_text.hpp"
#include "replay/audio/step_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "settings/text.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using platform::system_error_text;


// Keeps one endpoint stream, desktop loopback or microphone, in step with the live settings until
// the stop flag is set. The outer loop reads a choice, opens a stream for it and drains that
// stream until the choice changes, the stop comes or a call fails. A changed choice leads straight
// to a new round, while a failure waits before the next attempt. The choice holds normalized
// device ids, so different spellings of the default compare equal and do not reopen the stream.
struct Choice {
  bool enabled = false;
  std::optional<std::string> device;
  bool operator==(const Choice&) const = default;
};

Choice read_choice(bool loopback, const SharedAudioConfig& config) {
  // One copy supplies both values, so the switch and the device id come from the same version of
  // the settings.
  const auto c = config->get();
  return loopback ? Choice{c.desktop_enabled, normalize_device_id(c.desktop_device_id)}
                  : Choice{c.mic_enabled, normalize_device_id(c.mic_device_id)};
}

// The configured endpoint while it is there and active, else the flow's default.
std::expected<std::unique_ptr<Device>, std::string> pick_device(DeviceEnumerator& enumerator, DataFlow flow,
                                                                const std::optional<std::string>& id) {
  if (id) {
    auto device = enumerator.get_device(platform::utf16_from_utf8(*id));
    // A state that cannot be read counts as 0, which is not active, so the default is used
    // instead.
    if (device && *device && (*device)->state().value_or(0) == DEVICE_STATE_ACTIVE) return std::move(*device);
  }
  auto fallback = enumerator.default_audio_endpoint(flow);
  if (!fallback || !*fallback) return std::unexpected(std::string("Audio endpoint not available"));
  return std::move(*fallback);
}

// Leaves the stream: Stop (its error ignored), then the objects go.
void close_stream(EndpointStream& stream) {
  if (stream.client) (void)stream.client->stop();
  stream = EndpointStream{};
}

// Streams until the stop, a changed choice, a disabled source or a failed drain (its text).
std::expected<void, std::string> stream_until_change(bool loopback, const Choice& opened, EndpointStream& stream,
                                                     SourceContext& ctx) {
  while (!ctx.stop->is_set()) {
    // This compares settings, not endpoints: a stream that fell back to the default stays there
    // while the setting is unchanged and the drain succeeds. Switching the source off also changes
    // the choice, so it ends the stream here without an error.
    if (read_choice(loopback, ctx.config) != opened) return {};
    if (auto drained = drain_capture_packets(*stream.capture, *stream.decoder, *ctx.queue, ctx.epoch); !drained)
      return std::unexpected(drained.error());
    ctx.stop->sleep_for(8ms);
  }
  return {};
}

}  // namespace

std::optional<std::string> normalize_device_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const auto trimmed = settings::trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  // Seven is the length of "default", so other ids skip the lower-casing. " Default " is trimmed
  // to seven characters, matches and means no fixed device; any other id keeps its case.
  if (trimmed.size() == 7) {
    std::string lower(trimmed);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "default") return std::nullopt;
  }
  return std::string(trimmed);
}

std::expected<EndpointStream, std::string> open_endpoint_stream(bool loopback,
                                                                const std::optional<std::string>& device_id) {
  // Each object is stored here as soon as it exists, so an early error return releases whatever
  // was opened before it.
  EndpointStream s;
  auto enumerator = create_device_enumerator();
  if (!enumerator) return step_failed("MMDeviceEnumerator", enumerator.error());
  s.enumerator = std::move(*enumerator);
  auto device = pick_device(*s.enumerator, loopback ? DataFlow::Render : DataFlow::Capture, device_id);
  if (!device) return std::unexpected(device.error());
  s.device = std::move(*device);
  auto client = s.device->activate_audio_client();
  if (!client) return step_failed("Activate IAudioClient", client.error());
  s.client = std::move(*client);
  auto mix = s.client->mix_format();
  if (!mix) return step_failed("GetMixFormat", mix.error());
  // Desktop sound is recorded from a render endpoint, which WASAPI allows only in loopback mode; a
  // microphone is a capture endpoint and needs no flag.
  const std::uint32_t flags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
  if (auto hr = s.client->initialize(flags, 1'000'000, *mix); platform::failed(hr))
    return step_failed("IAudioClient::Initialize", hr);
  auto capture = s.client->capture_client();
  if (!capture) return step_failed("GetService IAudioCaptureClient", capture.error());
  s.capture = std::move(*capture);
  if (auto hr = s.client->start(); platform::failed(hr)) return step_failed("IAudioClient::Start", hr);
  // Built from the same format the client was initialized with, so the samples are read as they
  // are delivered. Each opened stream gets a new decoder, and no resampler position or carried
  // frame survives a reopen.
  s.decoder = std::make_unique<StreamDecoder>(capture_format_of(*mix));
  return s;
}

void run_endpoint_capture(bool loopback, SourceContext ctx) {
  const std::string_view label = loopback ? "desktop" : "mic";
  WarnOnce warn;
  while (!ctx.stop->is_set()) {
    const Choice choice = read_choice(loopback, ctx.config);
    if (!choice.enabled) {
      // Repeated on each pass while the source is off, so samples from before the switch do not
      // stay queued. The short sleep sets how soon switching it on is noticed.
      ctx.queue->clear();
      ctx.stop->sleep_for(120ms);
      continue;
    }
    auto stream = open_endpoint_stream(loopback, choice.device);
    // Folds a failed open and a failed drain into one result. Success therefore implies that a
    // stream was opened, which is why the branch below may dereference it unchecked.
    std::expected<void, std::string> ended = stream ? stream_until_change(loopback, choice, *stream, ctx)
                                                    : std::expected<void, std::string>(std::unexpected(stream.error()));
    if (ended) {
      warn.streaming();
      close_stream(*stream);
      // No pause here: the loop either sees the stop flag or opens the newly chosen device at
      // once.
      continue;
    }
    // A failed drain releases the stream without Stop.
    if (stream) *stream = EndpointStream{};
    if (warn.should_log(ended.error()))
      log::warn(log::target::audio_capture, "WASAPI {} stream interrupted ({}); retrying shortly", label,
                ended.error());
    // Keeps a missing or failing device from being reopened in a tight loop. The settings are read
    // again afterwards, so a device chosen meanwhile is used on the next attempt.
    ctx.stop->sleep_for(500ms);
  }
}

}  // namespace orvex::replay::audio
