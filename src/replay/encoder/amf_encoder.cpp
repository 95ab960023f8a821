// The AMD back end: the AMF runtime (amfrt64.dll, loaded at run time) with a context on the
// capture's Direct3D 11 device and the H.264 encoder component, ultra-low-latency usage,
// no B pictures, an IDR picture every second's worth of frames. NV12 input only.
//
// The encoder reads a submitted surface asynchronously, possibly after the call returned,
// while the converter rewrites its one output texture for every frame. So each frame is
// copied into a texture of our own that stays out of use until the runtime reports the
// surface wrapping it released.
//
// Threading: created, used and released on the encoder worker's thread only.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/amf_api.h"
#include "platform/library.hpp"
#include "platform/wide_text.hpp"
#include "replay/capture/capture_session.hpp"
#include "replay/profile/config_rules.hpp"
#include "replay/encoder/encoded_output.hpp"
#include "replay/encoder/hardware_encoder.hpp"

namespace orvex::replay::encoder {
namespace {

namespace d3d11 = platform::d3d11;

// A zero-terminated UTF-16 name as the runtime takes it.
struct WideName {
  // Keeps the converted text, so the pointer from `get` is good only while this object lives.
  // Callers name the object before the call that uses it.
  explicit WideName(std::string_view name) : text(platform::utf16_from_utf8(name)) {}
  // The cast relies on `amf_wchar` being 16 bits wide, as `wchar_t` is on Windows.
  const amf_wchar* get() const { return reinterpret_cast<const amf_wchar*>(text.c_str()); }
  std::u16string text;
};

// The type tag tells the runtime which member of the variant to read, so the two must be set
// together.
AMFVariantStruct int_value(std::int64_t v) {
  AMFVariantStruct value{};
  value.type = AMF_VARIANT_INT64;
  value.int64Value = v;
  return value;
}

// One NV12 texture of ours and whether a surface given to the encoder still wraps it. The
// observer tells us when the runtime lets the surface go.
struct HeldTexture {
  // Must stay the first member: the runtime hands back a pointer to the observer, and
  // `on_surface_released` casts it to the whole HeldTexture.
  AMFSurfaceObserver observer;
  d3d11::Ref<d3d11::Texture2D> texture;
  std::atomic<bool> in_use{false};
};

// The release store pairs with the acquire loads in `hold_copy`, so whoever sees the slot free
// also sees what the releasing thread did before.
void on_surface_released(AMFSurfaceObserver* self, AMFSurface*) {
  reinterpret_cast<HeldTexture*>(self)->in_use.store(false, std::memory_order_release);
}
// One constant table serves every slot and outlives them all, since the runtime calls through it
// whenever a surface goes.
constexpr AMFSurfaceObserverVtbl kObserverVtbl = {on_surface_released};

// Each frame passes through `hold_copy`, is wrapped in a surface and submitted, and then the
// encoder is asked once for finished output. That output may not be ready yet, so a successful
// call can return an empty result. The object owns one reference each to the context and the
// component, which `drop` gives back.
class AmfEncoder final : public HardwareEncoder {
 public:
  // Takes over the caller's references to `context` and `component`. The component is not
  // initialised yet; `configure` must succeed before the first frame.
  AmfEncoder(platform::Library library, d3d11::Ref<d3d11::Device> device, AMFContext* context,
             AMFComponent* component, EncodeSize size, std::uint32_t fps, std::uint32_t bitrate_bps)
      : library_(std::move(library)), context_(context), component_(component), width_(size.width),
        height_(size.height), fps_(fps), bitrate_bps_(bitrate_bps), device_(std::move(device)) {}
  ~AmfEncoder() override { drop(); }

  std::string encoder_name() const override { return "AMD AMF VCE (H.264)"; }
  EncodeSize encode_size() const override { return {width_, height_}; }
  bool supports_bgra_input() const override { return false; }

  // Callers are told by `supports_bgra_input` not to come here; a call is still answered with an
  // error.
  std::expected<EncodeOutput, ReplayError> encode_bgra(const capture::CapturedFrame&, std::uint64_t, std::uint32_t,
                                                       bool) override {
    return std::unexpected(encode_error("Direct BGRA unsupported"));
  }
  std::expected<EncodeOutput, ReplayError> encode_nv12(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                       std::uint64_t pts_us, std::uint32_t duration_us,
                                                       bool force_keyframe) override;
  std::expected<void, ReplayError> reconfigure_encoder(const settings::ReplayConfig& config, std::uint32_t width,
                                                       std::uint32_t height) override;

  // Applies the size, rate and bitrate given to the constructor; `open_amf_encoder` uses it for
  // the first initialisation.
  std::expected<void, ReplayError> configure(bool reinit) { return configure(width_, height_, fps_, bitrate_bps_, reinit); }

 private:
  std::expected<void, ReplayError> configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                             std::uint32_t bitrate_bps, bool reinit);
  std::expected<void, ReplayError> set_property(std::string_view name, AMFVariantStruct value);
  std::expected<HeldTexture*, ReplayError> hold_copy(const d3d11::Ref<d3d11::Texture2D>& texture);
  std::expected<EncodeOutput, ReplayError> take_output(std::uint64_t pts_us, std::uint32_t duration_us);
  void drop();

  // Kept across frames because parameter sets are requested only once per `fps` frames, while
  // every output is built with them.
  ParameterSets sets_;
  platform::Library library_;
  AMFContext* context_ = nullptr;
  AMFComponent* component_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_bps_ = 0;
  d3d11::Ref<d3d11::Device> device_;
  // Held by pointer because the runtime keeps the address of each slot's observer; growing the
  // vector must not move the slots.
  std::vector<std::unique_ptr<HeldTexture>> held_;
};

std::expected<void, ReplayError> AmfEncoder::set_property(std::string_view name, AMFVariantStruct value) {
  const WideName wide(name);
  const auto result = component_->pVtbl->SetProperty(component_, wide.get(), value);
  if (result != AMF_OK) return std::unexpected(init_error(fmt::format("AMF SetProperty('{}') failed: {}", name, result)));
  return {};
}

// Sets every property and then initialises the component, or reinitialises it when `reinit` is
// true. Members are left alone, so a failure does not change the stored size and rates; properties
// set before the failing one may already have reached the component.
std::expected<void, ReplayError> AmfEncoder::configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                       std::uint32_t bitrate_bps, bool reinit) {
  AMFVariantStruct size{}, rate{}, on{};
  size.type = AMF_VARIANT_SIZE;
  size.sizeValue = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  rate.type = AMF_VARIANT_RATE;
  // A fraction: `fps` frames over 1 second.
  rate.rateValue = {fps, 1};
  on.type = AMF_VARIANT_BOOL;
  on.boolValue = 1;
  // Usage goes first because it presets other encoder parameters, which the later entries then
  // override. Equal target and peak bitrates leave the variable rate no room above the target. IDR
  // and header spacing are both `fps` frames: at 60 frames per second, one of each every 60
  // frames.
  const std::pair<std::string_view, AMFVariantStruct> properties[] = {
      {"Usage", int_value(AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY)},
      {"FrameSize", size},
      {"FrameRate", rate},
      {"RateControlMethod", int_value(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR)},
      {"TargetBitrate", int_value(bitrate_bps)},
      {"PeakBitrate", int_value(bitrate_bps)},
      {"IDRPeriod", int_value(fps)},
      {"BPicturesPattern", int_value(0)},
      {"HeaderInsertionSpacing", int_value(fps)},
      {"LowLatencyInternal", on},
  };
  for (const auto& [name, value] : properties) {
    if (auto r = set_property(name, value); !r) return r;
  }
  const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
  // Only the first initialisation names the input format; ReInit takes just the new size.
  const auto result = reinit ? component_->pVtbl->ReInit(component_, w, h)
                             : component_->pVtbl->Init(component_, AMF_SURFACE_NV12, w, h);
  if (result != AMF_OK) return std::unexpected(init_error(fmt::format("AMFComponent::Init/ReInit failed: {}", result)));
  return {};
}

// Changes size, frame rate and bitrate on the live component, without building a new context.
std::expected<void, ReplayError> AmfEncoder::reconfigure_encoder(const settings::ReplayConfig& config,
                                                                 std::uint32_t width, std::uint32_t height) {
  const auto fps = frames_per_second(config.framerate);
  const auto bitrate = config_bitrate_bps(config);
  if (auto r = configure(width, height, fps, bitrate, true); !r) return r;
  // Stored only once the encoder has accepted them, because `encode_size` goes into every output
  // and must match what is really encoded.
  width_ = width;
  height_ = height;
  fps_ = fps;
  bitrate_bps_ = bitrate;
  return {};
}

// A texture of ours, not wrapped by any surface the encoder holds, with the frame's pixels.
std::expected<HeldTexture*, ReplayError> AmfEncoder::hold_copy(const d3d11::Ref<d3d11::Texture2D>& texture) {
  const auto& desc = texture->desc();
  HeldTexture* slot = nullptr;
  // The search does not stop at the first match, so the last free texture of the right size is
  // used.
  for (auto& h : held_) {
    const auto& d = h->texture->desc();
    if (!h->in_use.load(std::memory_order_acquire) && d.width == desc.width && d.height == desc.height) slot = h.get();
  }
  if (!slot) {
    // A free texture still here has another size, for example 1920x1080 after a change to
    // 1280x720, so it is dropped. Textures in use stay until a later call finds them released. The
    // list thus grows only as far as the encoder holds surfaces at once.
    std::erase_if(held_, [](const auto& h) { return !h->in_use.load(std::memory_order_acquire); });
    d3d11::TextureDesc copy_desc = desc;
    // The converter's texture may lack this flag, so it is added to the copy that the encoder will
    // read.
    copy_desc.bind_flags |= d3d11::bind::video_encoder;
    auto copy = device_->create_texture_2d(copy_desc);
    if (!copy || !*copy) return std::unexpected(encode_error(fmt::format("AMF CreateSurfaceFromDX11Native failed: {}", AMF_OUT_OF_MEMORY)));
    // `slot` points at the heap object and not into the vector, so it stays valid when the vector
    // grows.
    held_.push_back(std::make_unique<HeldTexture>());
    slot = held_.back().get();
    slot->observer.pVtbl = &kObserverVtbl;
    slot->texture = std::move(*copy);
  }
  // After this copy the converter may overwrite its texture, as the encoder reads only ours.
  if (auto context = device_->get_immediate_context()) context->copy_resource(*slot->texture, *texture);
  return slot;
}

std::expected<EncodeOutput, ReplayError> AmfEncoder::encode_nv12(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                                 std::uint64_t pts_us, std::uint32_t duration_us,
                                                                 bool force_keyframe) {
  auto slot = hold_copy(texture);
  if (!slot) return std::unexpected(slot.error());
  AMFSurface* surface = nullptr;
  // The surface wraps the texture without copying it and reports its end to the slot's observer.
  // The slot is marked in use only after this succeeds, so a failure leaves it free, and before
  // the submit, so that a release during the submit is not overwritten by a late mark.
  auto result = context_->pVtbl->CreateSurfaceFromDX11Native(context_, (*slot)->texture.get(), &surface,
                                                             &(*slot)->observer);
  if (result != AMF_OK || !surface)
    return std::unexpected(encode_error(fmt::format("AMF CreateSurfaceFromDX11Native failed: {}", result)));
  (*slot)->in_use.store(true, std::memory_order_release);
  // The request is set on the surface, so it applies to this picture alone and leaves the regular
  // IDR period as configured.
  if (force_keyframe) {
    const WideName name("ForcePictureType");
    surface->pVtbl->SetProperty(surface, name.get(), int_value(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR));
  }
  result = component_->pVtbl->SubmitInput(component_, surface);
  // Gives up our reference whether or not the submit succeeded, hence before the result is
  // checked. An encoder still reading holds its own; otherwise the surface ends here and the
  // observer frees the slot.
  surface->pVtbl->Release(surface);
  // AMF_REPEAT is not taken as a failure: the call goes on to ask for output.
  if (result != AMF_OK && result != AMF_REPEAT)
    return std::unexpected(encode_error(fmt::format("AMF SubmitInput failed: {}", result)));
  return take_output(pts_us, duration_us);
}

std::expected<EncodeOutput, ReplayError> AmfEncoder::take_output(std::uint64_t pts_us, std::uint32_t duration_us) {
  AMFBuffer* data = nullptr;
  const auto result = component_->pVtbl->QueryOutput(component_, &data);
  // Nothing is finished yet, which is normal for an asynchronous encoder; the caller gets an empty
  // output and not an error.
  if (result == AMF_REPEAT || (result == AMF_OK && !data)) return EncodeOutput{};
  if (result != AMF_OK) return std::unexpected(encode_error(fmt::format("AMF QueryOutput failed: {}", result)));
  std::span<const std::uint8_t> bytes;
  if (auto* native = data->pVtbl->GetNative(data); native && data->pVtbl->GetSize(data) > 0)
    bytes = {static_cast<const std::uint8_t*>(native), static_cast<std::size_t>(data->pVtbl->GetSize(data))};
  // Must happen before the buffer is released, because `bytes` points into its memory.
  auto split = annexb_to_length_prefixed(bytes);
  data->pVtbl->Release(data);
  // Updated before the output is built, so that a picture bringing new parameter sets is sent out
  // with them.
  sets_.update(split);
  // Read beforehand because `split` is moved in the same call, and the order in which arguments
  // are evaluated is not fixed.
  const bool keyframe = split.is_keyframe;
  return make_output(std::move(split), sets_, encode_size(), pts_us, duration_us, keyframe);
}

// Tears down in reverse order of creation: the component works on the context, and both run code
// from the library. Cleared pointers make a second call do nothing to them.
void AmfEncoder::drop() {
  if (component_) {
    component_->pVtbl->Terminate(component_);
    component_->pVtbl->Release(component_);
    component_ = nullptr;
  }
  if (context_) {
    context_->pVtbl->Terminate(context_);
    context_->pVtbl->Release(context_);
    context_ = nullptr;
  }
  // Only after both are gone, since surfaces released during the teardown still report to the
  // observers in these slots.
  held_.clear();
  // Last, because every Terminate and Release above is a call into this library.
  library_.reset();
}

// Steps 1 to 5 of opening: the library, the factory, a context on the device and the
// encoder component. Whatever was built is released on an error.
std::expected<std::unique_ptr<AmfEncoder>, ReplayError> open_component(const d3d11::Ref<d3d11::Device>& device,
                                                                       const settings::ReplayConfig& config,
                                                                       EncodeSize size) {
  auto library = platform::load_library("amfrt64.dll");
  if (!library)
    return std::unexpected(init_error("amfrt64.dll unavailable: " + platform::system_error_text(library.error())));
  auto amf_init = platform::get_proc<AMFInit_Fn>(*library, "AMFInit");
  if (!amf_init) return std::unexpected(init_error("AMFInit missing: " + platform::system_error_text(amf_init.error())));
  AMFFactory* factory = nullptr;
  // Passes the version of the AMF headers this was built with, so the runtime knows which
  // interface is expected.
  auto result = (*amf_init)(AMF_FULL_VERSION, &factory);
  if (result != AMF_OK || !factory) return std::unexpected(init_error(fmt::format("AMFInit failed with code {}", result)));
  AMFContext* context = nullptr;
  result = factory->pVtbl->CreateContext(factory, &context);
  if (result != AMF_OK || !context)
    return std::unexpected(init_error(fmt::format("AMFFactory::CreateContext failed: {}", result)));
  result = context->pVtbl->InitDX11(context, device.get(), AMF_DX11_0);
  if (result != AMF_OK) {
    // The context was never initialised, so it is only released; the later error path terminates
    // it first.
    context->pVtbl->Release(context);
    return std::unexpected(init_error(fmt::format("AMFContext::InitDX11 failed: {}", result)));
  }
  AMFComponent* component = nullptr;
  const WideName id("AMFVideoEncoderVCE_AVC");
  result = factory->pVtbl->CreateComponent(factory, context, id.get(), &component);
  if (result != AMF_OK || !component) {
    context->pVtbl->Terminate(context);
    context->pVtbl->Release(context);
    return std::unexpected(init_error(fmt::format("AMFFactory::CreateComponent(VCE_AVC) failed: {}", result)));
  }
  // From here the encoder object owns the context and the component, and its destructor releases
  // them.
  return std::make_unique<AmfEncoder>(std::move(*library), device, context, component, size,
                                      frames_per_second(config.framerate), config_bitrate_bps(config));
}

}  // namespace

std::expected<HardwareEncoderPtr, ReplayError> open_amf_encoder(const d3d11::Ref<d3d11::Device>& device,
                                                                const settings::ReplayConfig& config,
                                                                std::uint32_t width, std::uint32_t height) {
  auto encoder = open_component(device, config, {width, height});
  if (!encoder) return std::unexpected(encoder.error());
  // On failure the encoder goes out of scope here, and `drop` terminates and releases what
  // `open_component` built.
  if (auto r = (*encoder)->configure(false); !r) return std::unexpected(r.error());
  return HardwareEncoderPtr(std::move(*encoder));
}

}  // namespace orvex::replay::encoder
