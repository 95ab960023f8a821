// Creating the converter and changing its output.
#include "replay/encoder/nv12_converter.hpp"

#include "replay/encoder/gpu_result.hpp"

namespace orvex::replay::encoder {

// Only the device interfaces are acquired here. The processor objects stay null because the
// captured frame size isn't known yet, and convert_texture_to_nv12 builds them on its first call.
std::expected<Nv12Converter, ReplayError> create_video_context(d3d11::Device& device,
                                                               std::uint32_t output_width,
                                                               std::uint32_t output_height,
                                                               std::uint32_t rate) {
  constexpr auto init = ReplayErrorKind::EncoderInit;
  d3d11::Ref<d3d11::DeviceContext> immediate = device.get_immediate_context();
  if (!immediate) return std::unexpected(gpu_error(init, "GetImmediateContext failed", platform::S_OK));
  auto video_device = with_object(device.query_video_device());
  if (!video_device)
    return std::unexpected(gpu_error(init, "ID3D11VideoDevice unsupported", video_device.error()));
  auto video_context = with_object(immediate->query_video_context());
  if (!video_context)
    return std::unexpected(gpu_error(init, "ID3D11VideoContext unsupported", video_context.error()));

  Nv12Converter converter;
  // Room for the full cache up front: it is flushed at this size, so adding a view doesn't
  // reallocate.
  converter.input_views.reserve(kMaxInputViews);
  converter.device = d3d11::Ref<d3d11::Device>::share(&device);
  converter.video_device = std::move(*video_device);
  converter.video_context = std::move(*video_context);
  converter.output_width = output_width;
  converter.output_height = output_height;
  converter.rate = rate;
  return converter;  // the immediate context itself is released here
}

void set_converter_output(Nv12Converter& converter, std::uint32_t output_width,
                          std::uint32_t output_height, std::uint32_t rate) {
  // The rate counts as well as the size because the enumerator's description contains it: going
  // from 60 to 30 at the same size still drops everything.
  if (converter.output_width == output_width && converter.output_height == output_height &&
      converter.rate == rate) {
    return;
  }
  converter.output_width = output_width;
  converter.output_height = output_height;
  converter.rate = rate;
  // The null processor is what makes the next conversion rebuild, even when the input size is
  // unchanged. The input views go too, since they were made with this enumerator.
  converter.enumerator.reset();
  converter.processor.reset();
  converter.output_texture.reset();
  converter.output_view.reset();
  converter.input_views.clear();
}

}  // namespace orvex::replay::encoder
