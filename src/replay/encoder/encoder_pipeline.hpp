#pragma once
// The encoder worker's pipeline: the open GPU back end, the BGRA to NV12 converter and the
// per-frame policy around them (encode size, key frames, durations, direct BGRA input or
// conversion), plus opening it and applying a new configuration to it.
//
// Threading: a pipeline is created, used and released on the encoder worker's thread only.
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/d3d11.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/encoder/hardware_encoder.hpp"
#include "replay/encoder/nv12_converter.hpp"
#include "replay/replay_error.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::encoder {

// The size a preset names; `Native` starts at 1920 x 1080 and follows the captured size.
EncodeSize preset_size(settings::ResolutionPreset preset);

// The encode size of a frame of `width` x `height` under `preset`: the table size, or for
// `Native` the captured size rounded down to even, at least 128 and at most 3840 x 2160.
EncodeSize target_size(settings::ResolutionPreset preset, std::uint32_t width, std::uint32_t height);

struct EncoderPipeline {
  // Declared before the converter so that the converter's GPU objects go first.
  HardwareEncoderPtr encoder;
  Nv12Converter converter;
  settings::ReplayConfig config;
  std::uint64_t frame_count = 0;         // frames submitted since the last (re)configuration
  std::uint64_t keyframe_interval = 60;  // the frame rate of `config`
  // Set when a frame moved the encoder to a new size: the stream restarts with new codec
  // headers, so what the ring holds of the old stream must go before they are stored.
  bool stream_restarted = false;
  // The size of the last frame captured; none before the first.
  std::optional<EncodeSize> captured_size;
};

// Checks the settings, protects the device for use from two threads, builds the converter
// and opens the back end `preferred_encoder` selects.
std::expected<EncoderPipeline, ReplayError> create_hardware_encoder(const settings::ReplayConfig& config,
                                                                    const d3d11::Ref<d3d11::Device>& device);

// Encodes one captured frame, moving the encoder to the frame's size first when needed.
std::expected<EncodeOutput, ReplayError> encode_frame(EncoderPipeline& pipeline,
                                                      const capture::CapturedFrame& frame);

// What a live change did: the settings came to what the encoder already does, which kept
// its stream, or the encoder took new ones and its stream starts again.
enum class ConfigChange { Kept, Reconfigured };

// A live change of settings. Settings the running encoder already follows (the size they
// give the frames now captured, so `Native` on 1080p frames is 1080p, the frame rate, the
// bit rate and the back end) are taken without touching the encoder. When the back end
// rejects a change, or the other back end cannot be opened, the pipeline is left exactly as
// it was.
std::expected<ConfigChange, ReplayError> apply_encoder_config(EncoderPipeline& pipeline,
                                                              const settings::ReplayConfig& config);

}  // namespace orvex::replay::encoder
