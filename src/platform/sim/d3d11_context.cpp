// The immediate context of the Direct3D stand-in: copies between textures, CPU access to
// staging textures, and the lock that multithread protection stands for.
#include <algorithm>
#include <cstring>

#include "platform/sim/d3d11_shared.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::platform::d3d11 {
namespace {

// Bytes of pixels in one row, without pitch padding. NV12 has one byte per pixel in its luma rows,
// and its chroma rows hold half as many two-byte pairs, so width fits both: 1920 pixels take 1920
// bytes, against 7680 in the four-byte format.
std::size_t row_bytes(const TextureDesc& d) {
  return d.format == Format::NV12 ? d.width : std::size_t{d.width} * 4;
}

// NV12 counts the half-height chroma plane after the luma plane: a height of 1080 gives 1080 + 540
// = 1620 rows. The halving is exact because texture creation refuses odd heights.
std::size_t row_count(const TextureDesc& d) {
  return d.format == Format::NV12 ? d.height + d.height / 2 : d.height;
}

bool same_shape(const TextureDesc& a, const TextureDesc& b) {
  return a.width == b.width && a.height == b.height && a.format == b.format;
}

// Copies in the memory of one device need both textures on it.
bool copyable(const DeviceShared& device, const Texture2D& dst, const Texture2D& src) {
  // A texture is never copied onto itself, which also keeps the memcpy calls below from
  // overlapping.
  return &dst != &src && dst.device_shared().get() == &device && src.device_shared().get() == &device &&
         dst.desc().usage != Usage::Immutable;
}

}  // namespace

// Returns with context_mutex held on every path. With protection on, it simply waits. With
// protection off, it first tries the lock, so that a collision can be counted and logged.
ContextLock::ContextLock(DeviceShared& device) : device_(device) {
  if (device.multithread_protected.load()) {
    device.context_mutex.lock();
    return;
  }
  if (device.context_mutex.try_lock()) return;
  device.unprotected_concurrent_calls.fetch_add(1);
  log::warn(log::target::platform,
            "ID3D11DeviceContext used from two threads without multithread protection");
  // The colliding call still waits its turn, so the misuse is reported without two copies running
  // at once.
  device.context_mutex.lock();
}

DeviceContext::DeviceContext(Ref<Device> device)
    : Object(ObjectKind::DeviceContext), device_(std::move(device)) {}

DeviceContext::~DeviceContext() {
  auto& shared = *device_->shared_;
  std::lock_guard lock(shared.context_slot_mutex);
  // The slot may already hold a newer context, made by get_immediate_context after this one's last
  // reference went, and that one must stay. Taking the slot mutex also keeps this object alive
  // while that method is trying to add a reference to it.
  if (shared.context == this) shared.context = nullptr;
}

void DeviceContext::copy_resource(Texture2D& dst, Texture2D& src) {
  auto& device = *device_->shared();
  ContextLock lock(device);
  if (device.removed()) return;  // as on Windows: nothing done, nothing reported
  if (!copyable(device, dst, src) || !same_shape(dst.desc(), src.desc())) {
    log::warn(log::target::platform, "CopyResource ignored: textures do not match");
    return;
  }
  auto d = dst.memory();
  auto s = src.memory();
  // Each side steps by its own row_pitch, and only the pixel bytes of a row are copied, so the
  // pitches may differ.
  std::size_t row = row_bytes(src.desc());
  for (std::size_t y = 0, n = row_count(src.desc()); y < n; ++y) {
    std::memcpy(d.data + y * d.row_pitch, s.data + y * s.row_pitch, row);
  }
}

void DeviceContext::copy_subresource_region(Texture2D& dst, std::uint32_t dst_x,
                                            std::uint32_t dst_y, Texture2D& src,
                                            const Box* src_box) {
  auto& device = *device_->shared();
  ContextLock lock(device);
  const auto& sd = src.desc();
  const auto& dd = dst.desc();
  if (device.removed()) return;
  // No box means the whole source. The fields run left, top, front, right, bottom, back.
  Box box = src_box ? *src_box : Box{0, 0, 0, sd.width, sd.height, 1};
  // The ordering tests come first because the later differences are unsigned and would wrap for a
  // reversed box. A box 100 wide placed at x 1900 needs 2000 columns, so a target 1920 wide
  // refuses it.
  bool fits = box.left < box.right && box.top < box.bottom && box.right <= sd.width &&
              box.bottom <= sd.height && dst_x + (box.right - box.left) <= dd.width &&
              dst_y + (box.bottom - box.top) <= dd.height;
  // Only the four-byte format is taken, since the offsets below assume a single plane with 4 bytes
  // per pixel.
  if (!copyable(device, dst, src) || sd.format != Format::B8G8R8A8_UNorm ||
      dd.format != sd.format || !fits) {
    log::warn(log::target::platform, "CopySubresourceRegion ignored: invalid region");
    return;
  }
  auto d = dst.memory();
  auto s = src.memory();
  std::size_t row = std::size_t{box.right - box.left} * 4;
  for (std::uint32_t y = 0; y < box.bottom - box.top; ++y) {
    // With a pitch of 7680, dst_x 10 and dst_y 2, the first row lands at 2 * 7680 + 40 = 15400.
    std::memcpy(d.data + std::size_t{dst_y + y} * d.row_pitch + std::size_t{dst_x} * 4,
                s.data + std::size_t{box.top + y} * s.row_pitch + std::size_t{box.left} * 4, row);
  }
}

std::expected<MappedSubresource, HResult> DeviceContext::map(Texture2D& texture, MapType type) {
  auto& device = *device_->shared();
  ContextLock lock(device);
  if (device.removed()) return std::unexpected(device.removed_reason.load());
  if (auto code = sim::take_failure(call::map)) {
    // An injected code that is not a failure does not stop the call.
    if (failed(*code)) return std::unexpected(*code);
  }
  const auto& d = texture.desc();
  bool reads = type == MapType::Read || type == MapType::ReadWrite;
  // Every type other than Read counts as writing, so a staging texture with only the read flag
  // refuses ReadWrite.
  bool writes = type != MapType::Read;
  bool allowed = d.usage == Usage::Staging
                     ? (!reads || (d.cpu_access_flags & cpu_access::read)) &&
                           (!writes || (d.cpu_access_flags & cpu_access::write))
                     : d.usage == Usage::Dynamic && type == MapType::WriteDiscard;
  if (!allowed || texture.device_shared().get() != &device) return std::unexpected(E_INVALIDARG);
  // Tests and marks in one step, so a second map before unmap fails. It comes after the other
  // checks, so a refused call does not leave the texture marked as mapped.
  if (texture.mapped_.exchange(true)) return std::unexpected(DXGI_ERROR_INVALID_CALL);
  auto m = texture.memory();
  return MappedSubresource{m.data, m.row_pitch, static_cast<std::uint32_t>(m.size)};
}

void DeviceContext::unmap(Texture2D& texture) {
  ContextLock lock(*device_->shared());
  // Does not look at the removal state, so a texture mapped before the device was removed can
  // still be released.
  texture.mapped_.store(false);
}

// Copies are complete when their call returns, so there is nothing to submit. Taking the lock
// still makes an unprotected concurrent flush count as a collision.
void DeviceContext::flush() { ContextLock lock(*device_->shared()); }

Result<VideoContext> DeviceContext::query_video_context() {
  if (auto refused = injected<VideoContext>(call::query_video_context)) return *refused;
  if (!device_->adapter().video_processing) return std::unexpected(E_NOINTERFACE);
  return Ref<VideoContext>::adopt(new VideoContext(Ref<DeviceContext>::share(this)));
}

}  // namespace orvex::platform::d3d11
