#pragma once
// Direct3D 11 as the product uses it: a device and its immediate context, 2D textures,
// multithread protection and the video processor (colour conversion and scaling).
//
// Objects are reference-counted and held through Ref<T>; every object kind keeps a
// process-wide live count (live_objects) so leaks are visible to tests and observers.
// Calls that can fail return the failure code as a value (HResult); a call that hands
// back an object returns std::expected<Ref<T>, HResult>, whose Ref is null only when the
// call reported success without an object (which callers treat as E_POINTER).
//
// A removed device (driver reset, adapter gone) is a normal result: every call on it and
// on its objects then fails with its removal reason, and the caller rebuilds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_error.hpp"

namespace orvex::platform::d3d11 {

class Device;
class VideoDevice;
class VideoContext;

// ---- reference counting -------------------------------------------------------------

enum class ObjectKind : std::uint8_t {
  Device,
  DeviceContext,
  Multithread,
  Texture2D,
  VideoDevice,
  VideoContext,
  VideoProcessorEnumerator,
  VideoProcessor,
  VideoProcessorInputView,
  VideoProcessorOutputView,
};
inline constexpr std::size_t kObjectKindCount = 10;

// "ID3D11Texture2D" and so on: the interface name of a kind, for observations.
std::string_view object_kind_name(ObjectKind kind);
// Objects of `kind` alive in the process now.
std::int64_t live_objects(ObjectKind kind);

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::uint32_t add_ref() const noexcept;
  // Drops one reference; the object is destroyed when the last one goes.
  std::uint32_t release() const noexcept;
  std::uint32_t ref_count() const noexcept { return refs_.load(std::memory_order_acquire); }
  ObjectKind kind() const noexcept { return kind_; }

 protected:
  explicit Object(ObjectKind kind) noexcept;  // starts with one reference
  virtual ~Object();

 private:
  friend class Device;
  bool try_add_ref() const noexcept;  // add_ref unless the count already reached 0

  mutable std::atomic<std::uint32_t> refs_{1};
  ObjectKind kind_;
};

// A counted reference to a Direct3D object (the product's ComPtr).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& other) noexcept : p_(other.p_) {
    if (p_) p_->add_ref();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& other) noexcept : p_(other.get()) {
    if (p_) p_->add_ref();
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& other) noexcept : p_(other.detach()) {}
  ~Ref() { reset(); }

  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Takes over a reference the caller already owns.
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Makes a new reference to `p`.
  static Ref share(T* p) noexcept {
    if (p) p->add_ref();
    return adopt(p);
  }

  void reset() noexcept {
    if (auto* p = std::exchange(p_, nullptr)) p->release();
  }
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
using Result = std::expected<Ref<T>, HResult>;

// The names under which calls look up injected failures (platform/sim/faults.hpp).
namespace call {
inline constexpr std::string_view create_device = "D3D11CreateDevice";
inline constexpr std::string_view get_immediate_context = "GetImmediateContext";  // fails as "no context"
inline constexpr std::string_view query_multithread = "QueryInterface(ID3D11Multithread)";
inline constexpr std::string_view query_video_device = "QueryInterface(ID3D11VideoDevice)";
inline constexpr std::string_view query_video_context = "QueryInterface(ID3D11VideoContext)";
inline constexpr std::string_view query_resource = "QueryInterface(ID3D11Resource)";
inline constexpr std::string_view create_texture_2d = "CreateTexture2D";
inline constexpr std::string_view map = "Map";
inline constexpr std::string_view create_enumerator = "CreateVideoProcessorEnumerator";
inline constexpr std::string_view create_processor = "CreateVideoProcessor";
inline constexpr std::string_view create_input_view = "CreateVideoProcessorInputView";
inline constexpr std::string_view create_output_view = "CreateVideoProcessorOutputView";
inline constexpr std::string_view blt = "VideoProcessorBlt";
}  // namespace call

// ---- resources ----------------------------------------------------------------------

enum class Format : std::uint32_t {
  Unknown = 0,
  B8G8R8A8_UNorm = 87,
  NV12 = 103,
};

enum class Usage : std::uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

namespace bind {
inline constexpr std::uint32_t shader_resource = 0x8;
inline constexpr std::uint32_t render_target = 0x20;
inline constexpr std::uint32_t unordered_access = 0x80;
inline constexpr std::uint32_t decoder = 0x200;
inline constexpr std::uint32_t video_encoder = 0x400;
}  // namespace bind

namespace cpu_access {
inline constexpr std::uint32_t write = 0x10000;
inline constexpr std::uint32_t read = 0x20000;
}  // namespace cpu_access

namespace misc {
inline constexpr std::uint32_t shared = 0x2;
}  // namespace misc

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  Format format = Format::Unknown;
  std::uint32_t sample_count = 1;
  std::uint32_t sample_quality = 0;
  Usage usage = Usage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
};

// Pixels a texture is created with: rows `row_pitch` bytes apart (NV12: the Y rows, then
// the interleaved UV rows, with the same pitch).
struct InitialData {
  const void* bytes = nullptr;
  std::uint32_t row_pitch = 0;
};

// A texture's memory. BGRA: `height` rows of 4 × width bytes. NV12: `height` Y rows, then
// height / 2 rows of interleaved U,V pairs starting at `uv`. Rows are `row_pitch` apart.
struct TextureMemory {
  std::byte* data = nullptr;
  std::byte* uv = nullptr;  // NV12 only
  std::uint32_t row_pitch = 0;
  std::size_t size = 0;  // bytes from `data` to the end of the last plane
};

struct DeviceShared;

class Texture2D : public Object {
 public:
  const TextureDesc& desc() const noexcept { return desc_; }
  // ID3D11Resource of the texture (the same object, a new reference).
  Result<Texture2D> query_resource();
  // The texture's pixels. The stand-ins (capture, encoder drivers) read and write them
  // directly; product code goes through the device context.
  TextureMemory memory() const noexcept;

  // Implementation.
  Texture2D(std::shared_ptr<DeviceShared> device, const TextureDesc& desc);
  ~Texture2D() override;
  const std::shared_ptr<DeviceShared>& device_shared() const noexcept { return device_; }

 private:
  friend class DeviceContext;
  std::shared_ptr<DeviceShared> device_;
  TextureDesc desc_;
  std::uint32_t row_pitch_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  std::byte* data_ = nullptr;  // storage_ aligned to 64 bytes
  std::size_t size_ = 0;
  std::atomic<bool> mapped_{false};
};

// ---- device, context, multithread ----------------------------------------------------

struct AdapterInfo {
  std::string description;  // "NVIDIA GeForce RTX 3070"
  std::uint32_t vendor_id = 0;  // 0x10DE NVIDIA, 0x1002 AMD, 0x8086 Intel
  bool video_processing = true;  // offers ID3D11VideoDevice
};

struct Box {
  std::uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

enum class MapType : std::uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4 };

struct MappedSubresource {
  std::byte* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

class Multithread : public Object {
 public:
  // Returns the previous setting.
  bool set_multithread_protected(bool on);
  bool get_multithread_protected() const;

  explicit Multithread(std::shared_ptr<DeviceShared> device);
  ~Multithread() override;

 private:
  std::shared_ptr<DeviceShared> device_;
};

class DeviceContext : public Object {
 public:
  // Copies the whole of `src` into `dst`. Like Direct3D, an invalid copy (different size
  // or format, other device, immutable or same destination) does nothing, and so does any
  // copy on a removed device (its other calls report the removal).
  void copy_resource(Texture2D& dst, Texture2D& src);
  // Copies `src_box` of `src` (the whole texture when absent) to (dst_x, dst_y) of `dst`.
  // BGRA only; invalid regions do nothing.
  void copy_subresource_region(Texture2D& dst, std::uint32_t dst_x, std::uint32_t dst_y,
                               Texture2D& src, const Box* src_box);
  // Staging textures only (CPU read/write access), Dynamic ones with WriteDiscard.
  std::expected<MappedSubresource, HResult> map(Texture2D& texture, MapType type);
  void unmap(Texture2D& texture);
  void flush();
  // ID3D11VideoContext of this context.
  Result<VideoContext> query_video_context();

  // Implementation.
  DeviceContext(Ref<Device> device);
  ~DeviceContext() override;
  Device& device() const noexcept { return *device_; }

 private:
  Ref<Device> device_;
};

class Device : public Object {
 public:
  // The immediate context; null when the device cannot give one.
  Ref<DeviceContext> get_immediate_context();
  Result<Texture2D> create_texture_2d(const TextureDesc& desc, const InitialData* initial = nullptr);
  Result<Multithread> query_multithread();
  Result<VideoDevice> query_video_device();
  // S_OK while the device works; its removal reason after it was removed.
  HResult get_device_removed_reason() const;
  const AdapterInfo& adapter() const noexcept;

  // Implementation.
  explicit Device(AdapterInfo adapter);
  ~Device() override;
  const std::shared_ptr<DeviceShared>& shared() const noexcept { return shared_; }

 private:
  friend class DeviceContext;
  std::shared_ptr<DeviceShared> shared_;
};

// A hardware device on `adapter` (D3D11CreateDevice with BGRA support).
Result<Device> create_device(const AdapterInfo& adapter);

// ---- video processing ---------------------------------------------------------------

enum class FrameFormat : std::uint32_t { Progressive = 0, InterlacedTopFieldFirst = 1 };
enum class VideoUsage : std::uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

struct VideoProcessorContentDesc {
  FrameFormat input_frame_format = FrameFormat::Progressive;
  Rational input_frame_rate;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  Rational output_frame_rate;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

struct InputViewDesc {
  std::uint32_t fourcc = 0;
  std::uint32_t mip_slice = 0;
  std::uint32_t array_slice = 0;  // dimension: always a 2D texture
};

struct OutputViewDesc {
  std::uint32_t mip_slice = 0;  // dimension: always a 2D texture
};

class VideoProcessorEnumerator : public Object {
 public:
  const VideoProcessorContentDesc& content_desc() const noexcept { return desc_; }

  VideoProcessorEnumerator(std::shared_ptr<DeviceShared> device, const VideoProcessorContentDesc& d);
  ~VideoProcessorEnumerator() override;
  const std::shared_ptr<DeviceShared>& device_shared() const noexcept { return device_; }

 private:
  std::shared_ptr<DeviceShared> device_;
  VideoProcessorContentDesc desc_;
};

class VideoProcessorInputView : public Object {
 public:
  Texture2D& texture() const noexcept { return *texture_; }
  const VideoProcessorEnumerator* enumerator() const noexcept { return enumerator_.get(); }

  VideoProcessorInputView(Ref<Texture2D> texture, Ref<VideoProcessorEnumerator> enumerator);
  ~VideoProcessorInputView() override;

 private:
  Ref<Texture2D> texture_;
  Ref<VideoProcessorEnumerator> enumerator_;
};

class VideoProcessorOutputView : public Object {
 public:
  Texture2D& texture() const noexcept { return *texture_; }
  const VideoProcessorEnumerator* enumerator() const noexcept { return enumerator_.get(); }

  VideoProcessorOutputView(Ref<Texture2D> texture, Ref<VideoProcessorEnumerator> enumerator);
  ~VideoProcessorOutputView() override;

 private:
  Ref<Texture2D> texture_;
  Ref<VideoProcessorEnumerator> enumerator_;
};

class VideoProcessor : public Object {
 public:
  const VideoProcessorEnumerator& enumerator() const noexcept { return *enumerator_; }

  VideoProcessor(Ref<VideoProcessorEnumerator> enumerator);
  ~VideoProcessor() override;
  struct State;
  State& state() const noexcept { return *state_; }

 private:
  Ref<VideoProcessorEnumerator> enumerator_;
  std::unique_ptr<State> state_;  // conversion set-up, made by the first blt
};

class VideoDevice : public Object {
 public:
  Result<VideoProcessorEnumerator> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc);
  Result<VideoProcessor> create_video_processor(VideoProcessorEnumerator& enumerator,
                                                std::uint32_t rate_conversion_index);
  // `resource` is a Texture2D (as handed back by query_resource).
  Result<VideoProcessorInputView> create_video_processor_input_view(
      Texture2D& resource, VideoProcessorEnumerator& enumerator, const InputViewDesc& desc);
  Result<VideoProcessorOutputView> create_video_processor_output_view(
      Texture2D& resource, VideoProcessorEnumerator& enumerator, const OutputViewDesc& desc);

  explicit VideoDevice(Ref<Device> device);
  ~VideoDevice() override;

 private:
  Ref<Device> device_;
};

struct VideoProcessorStream {
  bool enable = false;
  std::uint32_t output_index = 0;
  std::uint32_t input_frame_or_field = 0;
  std::uint32_t past_frames = 0;
  std::uint32_t future_frames = 0;
  VideoProcessorInputView* input_surface = nullptr;
};

class VideoContext : public Object {
 public:
  // Converts and scales each enabled stream's input into the output view's texture: the
  // whole input stretched over the whole output (no rectangles or colour spaces are set,
  // so the defaults apply: BGRA input, NV12 output, BT.709 limited range).
  HResult video_processor_blt(VideoProcessor& processor, VideoProcessorOutputView& output,
                              std::uint32_t output_frame,
                              std::span<const VideoProcessorStream> streams);

  explicit VideoContext(Ref<DeviceContext> context);
  ~VideoContext() override;

 private:
  Ref<DeviceContext> context_;
};

}  // namespace orvex::platform::d3d11
