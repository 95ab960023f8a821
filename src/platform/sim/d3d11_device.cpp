// The device of the Direct3D stand-in: texture creation with the runtime's validation,
// the immediate context, the interfaces it answers to and its removal.
#include <cstring>
#include <new>

#include "platform/sim/d3d11_shared.hpp"
#include "platform/sim/d3d11_sim.hpp"

namespace orvex::platform::d3d11 {
namespace {

constexpr std::uint32_t kMaxTextureSize = 16384;
// valid_desc refuses any bit outside this mask, so a newly supported bind flag has to be added
// here as well.
constexpr std::uint32_t kKnownBindFlags = bind::shader_resource | bind::render_target |
                                          bind::unordered_access | bind::decoder |
                                          bind::video_encoder;
constexpr std::uint32_t kKnownCpuFlags = cpu_access::read | cpu_access::write;

// Ties each usage to the CPU access it permits. Immutable needs initial data because copies into
// it are refused later, and map() relies on Staging and Dynamic textures carrying the flags
// required here.
bool valid_usage(const TextureDesc& d, bool has_initial) {
  switch (d.usage) {
    case Usage::Default: return d.cpu_access_flags == 0;
    case Usage::Immutable: return d.cpu_access_flags == 0 && has_initial;
    case Usage::Dynamic:
      return d.cpu_access_flags == cpu_access::write &&
             (d.bind_flags & (bind::render_target | bind::unordered_access)) == 0;
    case Usage::Staging: return d.bind_flags == 0 && d.cpu_access_flags != 0;
  }
  // Reached only when the usage holds a number that is none of the enumerators.
  return false;
}

// The checks of CreateTexture2D that matter here. One mip level, one slice and no
// multisampling are all this stand-in offers.
bool valid_desc(const TextureDesc& d, bool has_initial) {
  if (d.width == 0 || d.height == 0 || d.width > kMaxTextureSize || d.height > kMaxTextureSize)
    return false;
  if (d.mip_levels != 1 || d.array_size != 1 || d.sample_count != 1 || d.sample_quality != 0)
    return false;
  if (d.format != Format::B8G8R8A8_UNorm && d.format != Format::NV12) return false;
  // NV12 shares one chroma pair among 2 by 2 pixels, so both sides must be even: a width of 1919
  // is refused. The row counts here and in the context's copies depend on it.
  if (d.format == Format::NV12 && (d.width % 2 != 0 || d.height % 2 != 0)) return false;
  if ((d.bind_flags & ~kKnownBindFlags) != 0 || (d.cpu_access_flags & ~kKnownCpuFlags) != 0)
    return false;
  if ((d.misc_flags & ~misc::shared) != 0) return false;
  return valid_usage(d, has_initial);
}

// The caller must supply all rows at initial.row_pitch, with the NV12 chroma rows directly after
// the luma rows; no size is passed to check against. For NV12 at 1920 by 1080 with a pitch of
// 2048, the last of 1620 rows starts at 3315712, so 3317632 bytes are read.
void fill(Texture2D& texture, const InitialData& initial) {
  auto m = texture.memory();
  const auto& d = texture.desc();
  std::size_t row = d.format == Format::NV12 ? d.width : std::size_t{d.width} * 4;
  std::size_t rows = d.format == Format::NV12 ? d.height + d.height / 2 : d.height;
  auto* src = static_cast<const std::byte*>(initial.bytes);
  for (std::size_t y = 0; y < rows; ++y) {
    std::memcpy(m.data + y * m.row_pitch, src + y * initial.row_pitch, row);
  }
}

}  // namespace

Result<Device> create_device(const AdapterInfo& adapter) {
  if (auto refused = injected<Device>(call::create_device)) return *refused;
  return Ref<Device>::adopt(new Device(adapter));
}

// The state sits in a shared block that textures refer to directly, so they need no reference to
// the Device object itself.
Device::Device(AdapterInfo adapter)
    : Object(ObjectKind::Device), shared_(std::make_shared<DeviceShared>(std::move(adapter))) {}
Device::~Device() = default;

const AdapterInfo& Device::adapter() const noexcept { return shared_->adapter; }

// Stays S_OK until remove_device stores a reason.
HResult Device::get_device_removed_reason() const { return shared_->removed_reason.load(); }

Ref<DeviceContext> Device::get_immediate_context() {
  // This call has no error result, so any injected code shows up as a null context.
  if (sim::take_failure(call::get_immediate_context)) return nullptr;
  std::lock_guard lock(shared_->context_slot_mutex);
  // Callers share one context for as long as somebody holds it. try_add_ref fails once the last
  // reference has gone but the destructor has not yet cleared the slot; a new context then takes
  // its place. On success the added reference is the one that adopt takes over.
  if (shared_->context && shared_->context->try_add_ref()) {
    return Ref<DeviceContext>::adopt(shared_->context);
  }
  auto* context = new DeviceContext(Ref<Device>::share(this));
  // The slot is a plain pointer and owns nothing. The context refers to its device, so an owning
  // pointer here would keep both alive forever.
  shared_->context = context;
  return Ref<DeviceContext>::adopt(context);
}

Result<Texture2D> Device::create_texture_2d(const TextureDesc& desc, const InitialData* initial) {
  if (auto refused = refuse<Texture2D>(*shared_, call::create_texture_2d)) return *refused;
  // Initial data with a null pointer counts as none, so an Immutable texture is then refused.
  bool has_initial = initial && initial->bytes;
  if (!valid_desc(desc, has_initial)) return std::unexpected(E_INVALIDARG);
  // A smaller pitch would make source rows overlap: a width of 1920 needs 7680 bytes, or 1920 for
  // NV12. valid_desc has already capped the width at 16384, so the product cannot overflow.
  std::uint32_t min_pitch = desc.format == Format::NV12 ? desc.width : desc.width * 4;
  if (has_initial && initial->row_pitch < min_pitch) return std::unexpected(E_INVALIDARG);
  Texture2D* texture = nullptr;
  try {
    texture = new Texture2D(shared_, desc);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes a result code like the other failures, so callers need no
    // exception handling for it.
    return std::unexpected(E_OUTOFMEMORY);
  }
  // Filled before the reference is handed out, so no other thread can see the texture yet and no
  // context lock is needed.
  if (has_initial) fill(*texture, *initial);
  return Ref<Texture2D>::adopt(texture);
}

Result<Multithread> Device::query_multithread() {
  if (auto refused = injected<Multithread>(call::query_multithread)) return *refused;
  return Ref<Multithread>::adopt(new Multithread(shared_));
}

Result<VideoDevice> Device::query_video_device() {
  // Injection is tested first, so an injected code wins over E_NOINTERFACE on an adapter without
  // video processing.
  if (auto refused = injected<VideoDevice>(call::query_video_device)) return *refused;
  if (!shared_->adapter.video_processing) return std::unexpected(E_NOINTERFACE);
  return Ref<VideoDevice>::adopt(new VideoDevice(Ref<Device>::share(this)));
}

}  // namespace orvex::platform::d3d11

namespace orvex::platform::sim {

void remove_device(d3d11::Device& device, HResult reason) {
  HResult expected = S_OK;
  // Only the first reason is kept: the exchange succeeds while the stored value is S_OK, and a
  // later call with another code changes nothing. From then on the context's copies do nothing and
  // map() returns this reason.
  device.shared()->removed_reason.compare_exchange_strong(expected, reason);
}

std::uint64_t unprotected_concurrent_calls(const d3d11::Device& device) {
  return device.shared()->unprotected_concurrent_calls.load();
}

}  // namespace orvex::platform::sim
