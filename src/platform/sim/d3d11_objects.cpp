// Reference counts, live-object counts and the plain objects of the Direct3D stand-in.
#include <array>

#include "platform/sim/d3d11_shared.hpp"

namespace orvex::platform::d3d11 {
namespace {

// A function-local static is built on first use, so an object created while other globals are
// still being initialised finds its counter ready. The array is indexed by the numeric value of
// ObjectKind, so kObjectKindCount must exceed every enumerator.
std::array<std::atomic<std::int64_t>, kObjectKindCount>& live_counts() {
  static std::array<std::atomic<std::int64_t>, kObjectKindCount> counts{};
  return counts;
}

constexpr std::uint32_t kPitchAlignment = 64;

// An NV12 luma row takes one byte per pixel, and its interleaved chroma row is just as long: half
// as many pairs of two bytes. Every other format counts as four bytes.
std::uint32_t bytes_per_pixel(Format format) { return format == Format::NV12 ? 1 : 4; }

}  // namespace

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Device: return "ID3D11Device";
    case ObjectKind::DeviceContext: return "ID3D11DeviceContext";
    case ObjectKind::Multithread: return "ID3D11Multithread";
    case ObjectKind::Texture2D: return "ID3D11Texture2D";
    case ObjectKind::VideoDevice: return "ID3D11VideoDevice";
    case ObjectKind::VideoContext: return "ID3D11VideoContext";
    case ObjectKind::VideoProcessorEnumerator: return "ID3D11VideoProcessorEnumerator";
    case ObjectKind::VideoProcessor: return "ID3D11VideoProcessor";
    case ObjectKind::VideoProcessorInputView: return "ID3D11VideoProcessorInputView";
    case ObjectKind::VideoProcessorOutputView: return "ID3D11VideoProcessorOutputView";
  }
  return "?";
}

std::int64_t live_objects(ObjectKind kind) {
  return live_counts()[static_cast<std::size_t>(kind)].load();
}

// If a derived constructor throws after this point, as Texture2D can when its allocation fails,
// ~Object still runs and takes the count back.
Object::Object(ObjectKind kind) noexcept : kind_(kind) {
  live_counts()[static_cast<std::size_t>(kind)].fetch_add(1);
}

Object::~Object() { live_counts()[static_cast<std::size_t>(kind_)].fetch_sub(1); }

std::uint32_t Object::add_ref() const noexcept {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The release half of acq_rel publishes this thread's writes, and the acquire half lets the last
// holder see everyone's before it deletes. The object must come from new, and the count is
// returned from a local because the object may be gone.
std::uint32_t Object::release() const noexcept {
  std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Takes a reference only while another one still exists: a count of zero means deletion has begun
// and must not be undone. The caller must keep the memory from being freed meanwhile, as the count
// lives inside the object.
bool Object::try_add_ref() const noexcept {
  std::uint32_t n = refs_.load(std::memory_order_relaxed);
  while (n != 0) {
    // A failed exchange reloads n, so the loop tests the fresh count for zero before trying again.
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// ---- Texture2D ----

Texture2D::Texture2D(std::shared_ptr<DeviceShared> device, const TextureDesc& desc)
    : Object(ObjectKind::Texture2D), device_(std::move(device)), desc_(desc) {
  std::uint32_t row = desc.width * bytes_per_pixel(desc.format);
  // Rounds up to a multiple of 64: a BGRA row 1366 pixels wide is 5464 bytes and gets a pitch of
  // 5504.
  row_pitch_ = (row + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  std::size_t rows = desc.height;
  // The half-height chroma plane follows the luma plane: 1080 rows become 1620.
  if (desc.format == Format::NV12) rows += desc.height / 2;
  size_ = rows * row_pitch_;
  // The spare 64 bytes leave room to move the start up to an aligned address; the trailing
  // parentheses zero the memory.
  storage_.reset(new std::byte[size_ + kPitchAlignment]());
  auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  // An address 16 past a boundary moves on by 48. The outer modulo turns a step of 64 into 0 for
  // an address already aligned. storage_ remains the owner; data_ only points into it.
  data_ = storage_.get() + (kPitchAlignment - address % kPitchAlignment) % kPitchAlignment;
}

Texture2D::~Texture2D() = default;

// Hands out plain pointers, valid only while the texture lives. uv is filled in for NV12 alone.
TextureMemory Texture2D::memory() const noexcept {
  TextureMemory m;
  m.data = data_;
  m.row_pitch = row_pitch_;
  m.size = size_;
  if (desc_.format == Format::NV12) m.uv = data_ + std::size_t{row_pitch_} * desc_.height;
  return m;
}

Result<Texture2D> Texture2D::query_resource() {
  if (auto refused = injected<Texture2D>(call::query_resource)) return *refused;
  return Ref<Texture2D>::share(this);
}

// ---- Multithread ----

Multithread::Multithread(std::shared_ptr<DeviceShared> device)
    : Object(ObjectKind::Multithread), device_(std::move(device)) {}
Multithread::~Multithread() = default;

// Returns the previous setting. The flag sits in the state shared by the whole device, where
// ContextLock consults it.
bool Multithread::set_multithread_protected(bool on) {
  return device_->multithread_protected.exchange(on);
}

bool Multithread::get_multithread_protected() const {
  return device_->multithread_protected.load();
}

// ---- video objects without behaviour of their own ----

VideoProcessorEnumerator::VideoProcessorEnumerator(std::shared_ptr<DeviceShared> device,
                                                   const VideoProcessorContentDesc& d)
    : Object(ObjectKind::VideoProcessorEnumerator), device_(std::move(device)), desc_(d) {}
VideoProcessorEnumerator::~VideoProcessorEnumerator() = default;

VideoProcessorInputView::VideoProcessorInputView(Ref<Texture2D> texture,
                                                 Ref<VideoProcessorEnumerator> enumerator)
    : Object(ObjectKind::VideoProcessorInputView),
      texture_(std::move(texture)),
      enumerator_(std::move(enumerator)) {}
VideoProcessorInputView::~VideoProcessorInputView() = default;

VideoProcessorOutputView::VideoProcessorOutputView(Ref<Texture2D> texture,
                                                   Ref<VideoProcessorEnumerator> enumerator)
    : Object(ObjectKind::VideoProcessorOutputView),
      texture_(std::move(texture)),
      enumerator_(std::move(enumerator)) {}
VideoProcessorOutputView::~VideoProcessorOutputView() = default;

}  // namespace orvex::platform::d3d11
