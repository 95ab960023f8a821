// The pipeline parts of the product build: the encoder worker, the audio capture and the
// Discord presence. Any thread.
#include "replay/engine/pipeline.hpp"

namespace orvex::replay {

PipelineParts product_pipeline_parts() {
  PipelineParts parts;
  parts.spawn_encoder = [](EncoderStartArgs) -> std::expected<std::unique_ptr<EncoderHandle>, ReplayError> {
    return std::unexpected(ReplayError::plain(ReplayErrorKind::NoHardwareEncoder));
  };
  parts.start_audio = [](settings::AudioCaptureConfig, std::shared_ptr<GopRingBuffer>,
                         std::chrono::steady_clock::time_point) { return std::unique_ptr<AudioHandle>(); };
  parts.publish_presence = [](RirovadUrezovOtate&) {};
  return parts;
}

}  // namespace orvex::replay
