#pragma once
// The BGRA to NV12 converter of the encoder worker: colour conversion and scaling in one
// pass with the Direct3D 11 video processor, into one NV12 texture of the encode size that
// it keeps and reuses. The processor objects are built by the first conversion, rebuilt
// when the captured size changes and dropped when the output size or rate changes. Input
// views are cached per captured texture (at most 8; the ninth flushes them all).
//
// Only the encoder thread uses a converter.
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/d3d11.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/replay_error.hpp"

namespace orvex::replay::encoder {

namespace d3d11 = orvex::platform::d3d11;

inline constexpr std::size_t kMaxInputViews = 8;

struct InputView {
  d3d11::Ref<d3d11::Texture2D> texture;  // matched by object identity
  d3d11::Ref<d3d11::VideoProcessorInputView> view;
};

// Releasing it releases every cached object, every input view, the video context, the
// video device and the device reference.
struct Nv12Converter {
  std::vector<InputView> input_views;
  d3d11::Ref<d3d11::Device> device;
  d3d11::Ref<d3d11::VideoDevice> video_device;
  d3d11::Ref<d3d11::VideoContext> video_context;
  // Present together or absent together; every input view was made with `enumerator`.
  d3d11::Ref<d3d11::VideoProcessorEnumerator> enumerator;
  d3d11::Ref<d3d11::VideoProcessor> processor;
  d3d11::Ref<d3d11::Texture2D> output_texture;
  d3d11::Ref<d3d11::VideoProcessorOutputView> output_view;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t rate = 0;
};

// A converter on `device` for the given encode size and frame rate; EncoderInit when the
// device has no immediate context or no video support.
std::expected<Nv12Converter, ReplayError> create_video_context(d3d11::Device& device,
                                                               std::uint32_t output_width,
                                                               std::uint32_t output_height,
                                                               std::uint32_t rate);

// A new encode size or rate: drops the processor objects and the input views (nothing
// happens when all three are unchanged).
void set_converter_output(Nv12Converter& converter, std::uint32_t output_width,
                          std::uint32_t output_height, std::uint32_t rate);

// Converts `texture` (a B8G8R8A8 frame of width × height) to NV12 at the encode size and
// returns a new reference to the output texture. EncoderInit when the processor cannot be
// built, EncodeFailed when the frame cannot be converted.
std::expected<d3d11::Ref<d3d11::Texture2D>, ReplayError> convert_texture_to_nv12(
    Nv12Converter& converter, d3d11::Texture2D& texture, std::uint32_t width,
    std::uint32_t height);

inline std::expected<d3d11::Ref<d3d11::Texture2D>, ReplayError> convert_to_nv12(
    Nv12Converter& converter, const capture::CapturedFrame& frame) {
  return convert_texture_to_nv12(converter, *frame.texture, frame.width, frame.height);
}

}  // namespace orvex::replay::encoder
