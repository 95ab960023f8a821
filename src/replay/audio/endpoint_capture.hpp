#pragma once
// The desktop ("audio-desktop-loopback": loopback of a render endpoint) and microphone
// ("audio-mic-capture": a capture endpoint) source threads. Each opens the configured
// endpoint, or the default one when none is configured or the configured one is gone or
// not active, drains it every 8 ms into its queue, reopens on a changed choice or a failed
// stream, and idles while its source is off. Runs on its own thread; stream objects never
// leave it.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.hpp"
#include "replay/audio/capture_drain.hpp"
#include "replay/audio/source_context.hpp"

namespace orvex::replay::audio {

// Absent, blank or "default" (any letter case) selects the default endpoint: absent.
std::optional<std::string> normalize_device_id(const std::optional<std::string>& id);

// One open, started stream. Destroying it releases the capture client, the audio client,
// the device and the enumerator in that order (no Stop: `stop()` is explicit).
struct EndpointStream {
  std::unique_ptr<platform::audio::DeviceEnumerator> enumerator;
  std::unique_ptr<platform::audio::Device> device;
  std::unique_ptr<platform::audio::AudioClient> client;
  std::unique_ptr<platform::audio::CaptureClient> capture;
  std::unique_ptr<StreamDecoder> decoder;
};

// Opens and starts a stream on the endpoint, or fails with the step's text
// ("Audio endpoint not available", "IAudioClient::Initialize: {}", ...).
std::expected<EndpointStream, std::string> open_endpoint_stream(bool loopback, const std::optional<std::string>& device_id);

void run_endpoint_capture(bool loopback, SourceContext context);

}  // namespace orvex::replay::audio
