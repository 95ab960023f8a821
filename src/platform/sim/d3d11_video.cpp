// The video processor of the Direct3D stand-in: BGRA input, NV12 output, the whole input
// stretched over the whole output (platform/sim/nv12_convert.hpp does the pixels).
#include <optional>

#include "platform/sim/d3d11_shared.hpp"
#include "platform/sim/nv12_convert.hpp"

namespace orvex::platform::d3d11 {

// Kept between blits so that frames of unchanged size reuse one scaler. video_processor_blt reads
// and replaces it while holding the context lock.
struct VideoProcessor::State {
  std::optional<sim::Nv12Scaler> scaler;  // for the last input and output sizes
};

namespace {

// Compares the address of the shared state, which identifies the device: equal settings on another
// device do not match.
bool on_device(const DeviceShared& device, const Texture2D& texture) {
  return texture.device_shared().get() == &device;
}

bool valid_content(const VideoProcessorContentDesc& d) {
  return d.input_width > 0 && d.input_height > 0 && d.output_width > 0 && d.output_height > 0 &&
         d.input_frame_format == FrameFormat::Progressive;
}

// The one stream this processor takes: enabled, no past or future frames, an input view
// made with the processor's enumerator.
const VideoProcessorInputView* single_input(const VideoProcessor& processor,
                                            std::span<const VideoProcessorStream> streams) {
  // A null result covers every kind of unsuitable stream, and the blit turns it into E_INVALIDARG.
  if (streams.size() != 1) return nullptr;
  const auto& s = streams[0];
  if (!s.enable || !s.input_surface || s.past_frames != 0 || s.future_frames != 0) return nullptr;
  // The enumerator must be the same object; another one with an identical description is refused.
  if (s.input_surface->enumerator() != &processor.enumerator()) return nullptr;
  return s.input_surface;
}

// The image points straight into the texture's memory and holds no reference, so the texture must
// outlive it.
sim::BgraImage bgra_of(const Texture2D& texture) {
  auto m = texture.memory();
  return {reinterpret_cast<const std::uint8_t*>(m.data), m.row_pitch, texture.desc().width,
          texture.desc().height};
}

// Both planes share one row pitch. The texture must be NV12, since memory() sets uv for no other
// format; create_video_processor_output_view sees to that.
sim::Nv12Image nv12_of(const Texture2D& texture) {
  auto m = texture.memory();
  return {reinterpret_cast<std::uint8_t*>(m.data), m.row_pitch,
          reinterpret_cast<std::uint8_t*>(m.uv),   m.row_pitch,
          texture.desc().width,                    texture.desc().height};
}

}  // namespace

VideoProcessor::VideoProcessor(Ref<VideoProcessorEnumerator> enumerator)
    : Object(ObjectKind::VideoProcessor),
      enumerator_(std::move(enumerator)),
      state_(std::make_unique<State>()) {}
// Defined here, where State is a complete type, because the unique_ptr needs that to delete it.
VideoProcessor::~VideoProcessor() = default;

VideoDevice::VideoDevice(Ref<Device> device)
    : Object(ObjectKind::VideoDevice), device_(std::move(device)) {}
VideoDevice::~VideoDevice() = default;

Result<VideoProcessorEnumerator> VideoDevice::create_video_processor_enumerator(
    const VideoProcessorContentDesc& desc) {
  const auto& shared = device_->shared();
  // Refusals come before argument checks, so a removed device reports its removal reason even for
  // a bad description. An injected success code returns success with a null Ref, which callers
  // must be ready for.
  if (auto refused = refuse<VideoProcessorEnumerator>(*shared, call::create_enumerator))
    return *refused;
  if (!valid_content(desc)) return std::unexpected(E_INVALIDARG);
  return Ref<VideoProcessorEnumerator>::adopt(new VideoProcessorEnumerator(shared, desc));
}

// The enumerator must belong to this device. The processor keeps its own Ref to it, and blits
// later compare their views against that enumerator.
Result<VideoProcessor> VideoDevice::create_video_processor(VideoProcessorEnumerator& enumerator,
                                                           std::uint32_t rate_conversion_index) {
  const auto& shared = *device_->shared();
  if (auto refused = refuse<VideoProcessor>(shared, call::create_processor)) return *refused;
  // One set of rate-conversion capabilities is offered: index 0.
  if (enumerator.device_shared().get() != &shared || rate_conversion_index != 0)
    return std::unexpected(E_INVALIDARG);
  return Ref<VideoProcessor>::adopt(
      new VideoProcessor(Ref<VideoProcessorEnumerator>::share(&enumerator)));
}

Result<VideoProcessorInputView> VideoDevice::create_video_processor_input_view(
    Texture2D& resource, VideoProcessorEnumerator& enumerator, const InputViewDesc& desc) {
  const auto& shared = *device_->shared();
  if (auto refused = refuse<VideoProcessorInputView>(shared, call::create_input_view))
    return *refused;
  // Format and device are settled when the view is made, so the blit does not look at the pixel
  // format again. A staging texture is refused as input.
  bool valid = on_device(shared, resource) && enumerator.device_shared().get() == &shared &&
               resource.desc().format == Format::B8G8R8A8_UNorm &&
               resource.desc().usage != Usage::Staging && desc.fourcc == 0 &&
               desc.mip_slice == 0 && desc.array_slice == 0;
  if (!valid) return std::unexpected(E_INVALIDARG);
  return Ref<VideoProcessorInputView>::adopt(new VideoProcessorInputView(
      Ref<Texture2D>::share(&resource), Ref<VideoProcessorEnumerator>::share(&enumerator)));
}

Result<VideoProcessorOutputView> VideoDevice::create_video_processor_output_view(
    Texture2D& resource, VideoProcessorEnumerator& enumerator, const OutputViewDesc& desc) {
  const auto& shared = *device_->shared();
  if (auto refused = refuse<VideoProcessorOutputView>(shared, call::create_output_view))
    return *refused;
  // The output has to be an NV12 texture with the render-target bind flag; the blit relies on the
  // format to find a chroma plane.
  bool valid = on_device(shared, resource) && enumerator.device_shared().get() == &shared &&
               resource.desc().format == Format::NV12 &&
               (resource.desc().bind_flags & bind::render_target) != 0 && desc.mip_slice == 0;
  if (!valid) return std::unexpected(E_INVALIDARG);
  return Ref<VideoProcessorOutputView>::adopt(new VideoProcessorOutputView(
      Ref<Texture2D>::share(&resource), Ref<VideoProcessorEnumerator>::share(&enumerator)));
}

VideoContext::VideoContext(Ref<DeviceContext> context)
    : Object(ObjectKind::VideoContext), context_(std::move(context)) {}
VideoContext::~VideoContext() = default;

// Checks run from the device to the arguments: removal, injected failure, then streams and views.
// No pixel is written unless all of them pass.
HResult VideoContext::video_processor_blt(VideoProcessor& processor,
                                          VideoProcessorOutputView& output,
                                          std::uint32_t /*output_frame*/,
                                          std::span<const VideoProcessorStream> streams) {
  auto& shared = *context_->device().shared();
  // Held until return, so it covers the cached scaler as well as the pixels. The mutex is
  // recursive, so a thread that already holds it can enter.
  ContextLock lock(shared);
  if (shared.removed()) return shared.removed_reason.load();
  // Only a failure code stops the blit. An injected success code is consumed and the conversion
  // goes ahead, unlike in the creating calls, where it yields a null object.
  if (auto code = sim::take_failure(call::blt)) {
    if (failed(*code)) return *code;
  }
  const VideoProcessorInputView* input = single_input(processor, streams);
  // Both views must come from the processor's own enumerator, and both textures from the device
  // behind this context.
  if (!input || output.enumerator() != &processor.enumerator() ||
      !on_device(shared, input->texture()) || !on_device(shared, output.texture()))
    return E_INVALIDARG;
  auto src = bgra_of(input->texture());
  auto dst = nv12_of(output.texture());
  auto& scaler = processor.state().scaler;
  // Sizes come from the textures, not from the enumerator's description. Going from 2560x1440 to
  // 1920x1080 builds a scaler once; a later 1280x720 input replaces it, while repeated frames of
  // the same sizes skip this step.
  if (!scaler || scaler->src_width() != src.width || scaler->src_height() != src.height ||
      scaler->dst_width() != dst.width || scaler->dst_height() != dst.height) {
    scaler.emplace(src.width, src.height, dst.width, dst.height);
  }
  scaler->convert(src, dst);
  return S_OK;
}

}  // namespace orvex::platform::d3d11
