// Converting one frame: the processor objects built for the frame's size, the input view
// of its texture, one VideoProcessorBlt.
#include "replay/encoder/gpu_result.hpp"
#include "replay/encoder/nv12_converter.hpp"

namespace orvex::replay::encoder {
namespace {

// Failures while the processor objects are built carry kInit; failures on a single frame's input
// view or blit carry kEncode.
constexpr auto kInit = ReplayErrorKind::EncoderInit;
constexpr auto kEncode = ReplayErrorKind::EncodeFailed;

// Collects a new set of objects before the converter is touched. If a later step fails, this
// struct goes out of scope and releases what was already made, and the converter keeps its
// previous set.
struct ProcessorObjects {
  d3d11::Ref<d3d11::VideoProcessorEnumerator> enumerator;
  d3d11::Ref<d3d11::VideoProcessor> processor;
  d3d11::Ref<d3d11::Texture2D> output_texture;
  d3d11::Ref<d3d11::VideoProcessorOutputView> output_view;
};

// The enumerator is tied to this description, so a change to any value in it needs a new set of
// objects. Scaling follows from the two sizes: a 2560×1440 input with a 1920×1080 output shrinks
// each side to three quarters. Both rates are the same, so no frame rate conversion is asked for.
d3d11::VideoProcessorContentDesc content_desc(const Nv12Converter& c, std::uint32_t width,
                                              std::uint32_t height) {
  d3d11::VideoProcessorContentDesc d;
  d.input_frame_format = d3d11::FrameFormat::Progressive;
  d.input_frame_rate = {c.rate, 1};
  d.input_width = width;
  d.input_height = height;
  d.output_frame_rate = {c.rate, 1};
  d.output_width = c.output_width;
  d.output_height = c.output_height;
  d.usage = d3d11::VideoUsage::OptimalSpeed;
  return d;
}

d3d11::TextureDesc output_desc(const Nv12Converter& c) {
  d3d11::TextureDesc d;
  d.width = c.output_width;
  d.height = c.output_height;
  d.format = d3d11::Format::NV12;
  d.usage = d3d11::Usage::Default;
  // Direct3D 11 needs the render target flag before a video processor output view can be made on
  // the texture.
  d.bind_flags = d3d11::bind::render_target | d3d11::bind::shader_resource;
  return d;
}

std::expected<d3d11::Ref<d3d11::Texture2D>, ReplayError> create_output_texture(Nv12Converter& c) {
  auto texture = c.device->create_texture_2d(output_desc(c));
  if (!texture) return std::unexpected(gpu_error(kInit, "CreateTexture2D NV12 failed", texture.error()));
  // A successful call is not enough: the reference inside is tested too, because build_processor
  // dereferences it right away.
  if (!*texture)
    return std::unexpected(ReplayError::with_text(kInit, "CreateTexture2D NV12 returned null"));
  return std::move(*texture);
}

// Every object for frames of width × height, or the first failure.
std::expected<ProcessorObjects, ReplayError> build_processor(Nv12Converter& c, std::uint32_t width,
                                                             std::uint32_t height) {
  // The order is fixed: the processor and the output view are both created from the enumerator,
  // and the view also needs the texture.
  ProcessorObjects o;
  auto enumerator = with_object(c.video_device->create_video_processor_enumerator(content_desc(c, width, height)));
  if (!enumerator) return std::unexpected(gpu_error(kInit, "CreateVideoProcessorEnumerator", enumerator.error()));
  o.enumerator = std::move(*enumerator);
  // The 0 is the index of the rate conversion capability, here the first one the enumerator
  // offers.
  auto processor = with_object(c.video_device->create_video_processor(*o.enumerator, 0));
  if (!processor) return std::unexpected(gpu_error(kInit, "CreateVideoProcessor", processor.error()));
  o.processor = std::move(*processor);
  auto texture = create_output_texture(c);
  if (!texture) return std::unexpected(texture.error());
  o.output_texture = std::move(*texture);
  auto resource = with_object(o.output_texture->query_resource());
  if (!resource) return std::unexpected(gpu_error(kInit, "NV12 ID3D11Resource cast", resource.error()));
  auto view = with_object(
      c.video_device->create_video_processor_output_view(**resource, *o.enumerator, {}));
  if (!view) return std::unexpected(gpu_error(kInit, "CreateVideoProcessorOutputView", view.error()));
  o.output_view = std::move(*view);
  return o;
}

std::expected<void, ReplayError> rebuild(Nv12Converter& c, std::uint32_t width, std::uint32_t height) {
  // Cached input views belong to the old enumerator, so they must go before a new one takes its
  // place.
  c.input_views.clear();
  auto built = build_processor(c, width, height);
  if (!built) return std::unexpected(built.error());
  // Nothing below can fail, so the four objects and the input size change together. After a failed
  // build the old size stays recorded, and the next frame of the new size tries again.
  c.enumerator = std::move(built->enumerator);
  c.processor = std::move(built->processor);
  c.output_texture = std::move(built->output_texture);
  c.output_view = std::move(built->output_view);
  c.input_width = width;
  c.input_height = height;
  return {};
}

std::expected<d3d11::VideoProcessorInputView*, ReplayError> input_view(Nv12Converter& c,
                                                                       d3d11::Texture2D& texture) {
  for (auto& entry : c.input_views) {
    // Comparing addresses is enough because each entry holds a reference: a cached texture stays
    // alive, so no other texture can take its address.
    if (entry.texture.get() == &texture) return entry.view.get();
  }
  auto resource = with_object(texture.query_resource());
  if (!resource) return std::unexpected(gpu_error(kEncode, "Input ID3D11Resource cast", resource.error()));
  auto view = with_object(c.video_device->create_video_processor_input_view(**resource, *c.enumerator, {}));
  if (!view) return std::unexpected(gpu_error(kEncode, "CreateVideoProcessorInputView", view.error()));
  // Runs only once the new view exists, so a failed creation leaves the cache as it was. With 8
  // entries the cache is emptied and then holds just the new one.
  if (c.input_views.size() >= kMaxInputViews) c.input_views.clear();  // no partial eviction
  c.input_views.push_back({d3d11::Ref<d3d11::Texture2D>::share(&texture), std::move(*view)});
  // The pointer is borrowed from the cache and lasts until the entry is cleared, so the caller
  // uses it at once and doesn't keep it.
  return c.input_views.back().view.get();
}

}  // namespace

std::expected<d3d11::Ref<d3d11::Texture2D>, ReplayError> convert_texture_to_nv12(
    Nv12Converter& converter, d3d11::Texture2D& texture, std::uint32_t width,
    std::uint32_t height) {
  auto& c = converter;
  // The processor is null before the first conversion and after set_converter_output. The objects
  // are set and reset as a group, so this one test covers all four.
  if (!c.processor || c.input_width != width || c.input_height != height) {
    if (auto built = rebuild(c, width, height); !built) return std::unexpected(built.error());
  }
  auto view = input_view(c, texture);
  if (!view) return std::unexpected(view.error());
  d3d11::VideoProcessorStream stream;
  stream.enable = true;
  stream.input_surface = *view;
  platform::HResult hr = c.video_context->video_processor_blt(*c.processor, *c.output_view, 0, {&stream, 1});
  if (platform::failed(hr)) return std::unexpected(gpu_error(kEncode, "VideoProcessorBlt failed", hr));
  // Each call hands out the same texture until the objects are rebuilt, so the next conversion
  // overwrites this picture. A caller must be done with it by then.
  return c.output_texture;
}

}  // namespace orvex::replay::encoder
