// The encoder pipeline: opening the back end, the per-frame policy and live changes.
// Threading: the encoder worker's thread only.
#include "replay/capture/capture_session.hpp"
#include "replay/encoder/encoder_pipeline.hpp"

#include <algorithm>
#include <array>

#include "replay/profile/config_rules.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::replay::encoder {
namespace {

using settings::EncoderPreference;
using settings::FrameratePreset;
using settings::ReplayConfig;
using settings::ResolutionPreset;

constexpr std::uint32_t kMinNativeSide = 128;
constexpr EncodeSize kMaxNativeSize{settings::kMaxEncodeWidth, settings::kMaxEncodeHeight};

struct ResolutionRow {
  ResolutionPreset preset;
  EncodeSize size;
};
// The `Native` row must stay first: it gives the size `Native` opens at, and preset_size falls
// back to the front row for a value it does not find.
constexpr std::array<ResolutionRow, 5> kResolutions{{
    {ResolutionPreset::Native, {1920, 1080}},
    {ResolutionPreset::P720, {1280, 720}},
    {ResolutionPreset::P1080, {1920, 1080}},
    {ResolutionPreset::P1440, {2560, 1440}},
    {ResolutionPreset::P4K, {3840, 2160}},
}};

// One side of a `Native` encode size: at least 128, even, at most `max`.
std::uint32_t native_side(std::uint32_t captured, std::uint32_t max) {
  // With a `max` of 3840, a side of 101 gives 128, 1367 gives 1366 and 5000 gives 3840. Clearing
  // the lowest bit is what makes the side even, as NV12 stores its colour at half resolution in
  // both directions.
  if (captured < kMinNativeSide) return kMinNativeSide;
  return std::min(captured & ~1u, max);
}

// The back end `preference` names, opened at `size`. `AutoHardware` tries NVENC, then AMF,
// and drops their own errors for NoHardwareEncoder when neither opens.
std::expected<HardwareEncoderPtr, ReplayError> open_backend(EncoderPreference preference,
                                                            const d3d11::Ref<d3d11::Device>& device,
                                                            const ReplayConfig& config, EncodeSize size) {
  // A back end named outright is the only one tried, and its own error reaches the caller.
  switch (preference) {
    case EncoderPreference::AmdAmf: return open_amf_encoder(device, config, size.width, size.height);
    case EncoderPreference::NvidiaNvenc: return open_nvenc_encoder(device, config, size.width, size.height);
    case EncoderPreference::AutoHardware: break;
  }
  if (auto nvenc = open_nvenc_encoder(device, config, size.width, size.height)) return nvenc;
  if (auto amf = open_amf_encoder(device, config, size.width, size.height)) return amf;
  return std::unexpected(ReplayError::plain(ReplayErrorKind::NoHardwareEncoder));
}

void log_encoder_opened(const HardwareEncoder& encoder, EncodeSize size, std::uint32_t fps,
                        std::uint32_t bitrate_mbps) {
  log::info(log::target::encoder,
            "Initialized strict GPU hardware encoder encoder={} width={} height={} fps={} bitrate_mbps={}",
            encoder.encoder_name(), size.width, size.height, fps, bitrate_mbps);
}

// Puts the new settings into the back end: a change of `preferred_encoder` opens the back
// end it selects (the current one keeps working until that succeeds), any other change
// reconfigures the open one.
std::expected<void, ReplayError> switch_or_reconfigure(EncoderPipeline& pipeline, const ReplayConfig& config,
                                                       EncodeSize size, std::uint32_t fps) {
  // `pipeline.config` must still hold the old settings here, so the caller stores the new ones
  // only after this returns.
  if (config.preferred_encoder == pipeline.config.preferred_encoder)
    return pipeline.encoder->reconfigure_encoder(config, size.width, size.height);
  auto opened = open_backend(config.preferred_encoder, pipeline.converter.device, config, size);
  if (!opened) return std::unexpected(opened.error());
  // The assignment destroys the previous back end, so for a short time both are open. A failed
  // opening has already returned above, with the old one untouched.
  pipeline.encoder = std::move(*opened);
  log_encoder_opened(*pipeline.encoder, size, fps, config.bitrate_mbps);
  return {};
}

// The size the encoder would take under `preset` for the frames now captured (before the
// first one, the size it opens at).
EncodeSize size_for_captured(const EncoderPipeline& pipeline, ResolutionPreset preset) {
  if (!pipeline.captured_size) return preset_size(preset);
  return target_size(preset, pipeline.captured_size->width, pipeline.captured_size->height);
}

// Compares the resulting size, not the preset: going from `Native` to `P1080` on 1920 x 1080
// frames changes nothing. The back end is compared by preference, so going from `AutoHardware` to
// `NvidiaNvenc` counts as a change even when NVENC is the one open.
bool encodes_as_running(const EncoderPipeline& pipeline, const ReplayConfig& config) {
  return size_for_captured(pipeline, config.resolution) == pipeline.encoder->encode_size() &&
         config.framerate == pipeline.config.framerate && config.bitrate_mbps == pipeline.config.bitrate_mbps &&
         config.preferred_encoder == pipeline.config.preferred_encoder;
}

}  // namespace

EncodeSize preset_size(ResolutionPreset preset) {
  for (const auto& row : kResolutions)
    if (row.preset == preset) return row.size;
  return kResolutions.front().size;
}

EncodeSize target_size(ResolutionPreset preset, std::uint32_t width, std::uint32_t height) {
  if (preset != ResolutionPreset::Native) return preset_size(preset);
  // Each side is limited on its own, so 5120 x 1440 becomes 3840 x 1440.
  return {native_side(width, kMaxNativeSize.width), native_side(height, kMaxNativeSize.height)};
}

std::expected<EncoderPipeline, ReplayError> create_hardware_encoder(const ReplayConfig& config,
                                                                    const d3d11::Ref<d3d11::Device>& device) {
  // Done first, before the converter and the back end start using the shared device.
  if (auto protection = capture::enable_multithread_protection(*device); !protection)
    return std::unexpected(protection.error());
  const EncodeSize size = preset_size(config.resolution);
  const std::uint32_t fps = frames_per_second(config.framerate);
  auto converter = create_video_context(*device, size.width, size.height, fps);
  if (!converter) return std::unexpected(converter.error());
  auto encoder = open_backend(config.preferred_encoder, device, config, size);
  if (!encoder) return std::unexpected(encoder.error());
  log_encoder_opened(**encoder, size, fps, config.bitrate_mbps);
  // A count of 0 makes the first frame a key frame, and an interval equal to the frame rate asks
  // for one per second's worth of frames.
  return EncoderPipeline{.encoder = std::move(*encoder),
                         .converter = std::move(*converter),
                         .config = config,
                         .frame_count = 0,
                         .keyframe_interval = fps};
}

std::expected<EncodeOutput, ReplayError> encode_frame(EncoderPipeline& pipeline, const capture::CapturedFrame& frame) {
  // Recorded before any step that can fail, so that apply_encoder_config judges a change by the
  // newest frame.
  pipeline.captured_size = EncodeSize{frame.width, frame.height};
  const EncodeSize target = target_size(pipeline.config.resolution, frame.width, frame.height);
  const std::uint32_t fps = frames_per_second(pipeline.config.framerate);
  HardwareEncoder& encoder = *pipeline.encoder;
  // The encoder's own size is the reference. This catches a resized capture under `Native`, and
  // also the first frame after opening at 1920 x 1080 when the capture is, say, 2560 x 1440.
  if (encoder.encode_size() != target) {
    set_converter_output(pipeline.converter, target.width, target.height, fps);
    if (auto moved = encoder.reconfigure_encoder(pipeline.config, target.width, target.height); !moved)
      return std::unexpected(moved.error());
    // Makes the check below force a key frame, which the restarted stream needs to be decodable
    // from its start.
    pipeline.frame_count = 0;
    // Set only once the move has succeeded. The worker reads and clears it after this call,
    // emptying the ring before it stores this frame's output.
    pipeline.stream_restarted = true;
  }
  // With an interval of 60, frames 0, 60 and 120 are forced. The interval must not be zero, as it
  // is the divisor.
  const bool force_keyframe = pipeline.frame_count % pipeline.keyframe_interval == 0;
  // Counted before encoding, so a frame that then fails still uses up its place.
  ++pipeline.frame_count;
  // Whole microseconds: 60 fps gives 16,666. The rounding does not add up over time, because each
  // start time comes from the capture.
  const std::uint32_t duration_us = 1'000'000 / fps;
  const std::uint64_t pts_us = frame.timestamp_us;
  // Direct input skips the converter, which is also what scales, so it is open only to frames
  // already at the encode size.
  if (EncodeSize{frame.width, frame.height} == target && encoder.supports_bgra_input())
    return encoder.encode_bgra(frame, pts_us, duration_us, force_keyframe);
  auto nv12 = convert_to_nv12(pipeline.converter, frame);
  if (!nv12) return std::unexpected(nv12.error());
  return encoder.encode_nv12(*nv12, pts_us, duration_us, force_keyframe);
}

std::expected<ConfigChange, ReplayError> apply_encoder_config(EncoderPipeline& pipeline, const ReplayConfig& config) {
  if (encodes_as_running(pipeline, config)) {
    // Stored even though the encoder is untouched, because later frames take their target from it:
    // after `Native` gives way to `P1080`, a resized capture no longer moves the encoder.
    pipeline.config = config;
    return ConfigChange::Kept;
  }
  // `Native` goes back to 1920 x 1080 here whatever the capture size; the next encode_frame call
  // moves the encoder on to the captured size if they differ.
  const EncodeSize size = preset_size(config.resolution);
  const std::uint32_t fps = frames_per_second(config.framerate);
  Nv12Converter& converter = pipeline.converter;
  // Taken from the converter itself, since under `Native` its size may differ from what the preset
  // names.
  const EncodeSize old_size{converter.output_width, converter.output_height};
  const std::uint32_t old_rate = converter.rate;
  set_converter_output(converter, size.width, size.height, fps);
  if (auto applied = switch_or_reconfigure(pipeline, config, size, fps); !applied) {
    // Puts the converter back in step with the encoder still in use; the configuration, count and
    // interval have not been touched yet.
    set_converter_output(converter, old_size.width, old_size.height, old_rate);
    return std::unexpected(applied.error());
  }
  pipeline.keyframe_interval = fps;
  // The next frame becomes a key frame. The worker empties the ring on `Reconfigured`, so the new
  // stream must open with one.
  pipeline.frame_count = 0;
  pipeline.config = config;
  return ConfigChange::Reconfigured;
}

}  // namespace orvex::replay::encoder
