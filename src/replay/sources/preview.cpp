/*
 * Turns a capture target into a small BMP image. The target is resolved to a screen rectangle and,
 * for window targets, a window handle; the output size follows from that rectangle. A window is
 * first asked to draw itself, and when there is no window or that fails, the rectangle is copied
 * from the screen. Either way the pixels land in one 32-bit bitmap, which is then copied behind a
 * BMP header. Only a missing screen context or output bitmap is reported as an error.
 */
#include "replay/sources/preview.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/gdi.hpp"
#include "platform/windows.hpp"
#include "replay/capture/capture_component.hpp"
#include "replay/capture/game_detection.hpp"

namespace orvex::replay::sources {

namespace {

namespace p = orvex::platform;

// A window with a side below this is not used as a source, and the renderer replaces such a side
// of any other source by 16.
constexpr std::int32_t kMinSourceSide = 17;
// The 14-byte file header plus the 40-byte info header; the pixels start right after them.
constexpr std::size_t kHeaderBytes = 54;

// The rectangle is in screen coordinates. The window is set only for a target that resolved to
// one, and its presence makes the renderer try drawing the window before it copies the screen.
struct Source {
  p::Rect rect;
  std::optional<p::WindowHandle> window;
};

// The screen's device context, released when dropped.
class ScreenDc {
 public:
  ScreenDc() : dc_(p::get_screen_dc()) {}
  ~ScreenDc() {
    if (valid()) p::release_dc(dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  bool valid() const {
    // Null and all ones both count as failure, and the destructor uses the same test, so a failed
    // context is not released.
    return dc_ != p::kNullDc && dc_ != p::DcHandle{std::numeric_limits<std::uintptr_t>::max()};
  }
  p::DcHandle get() const { return dc_; }

 private:
  p::DcHandle dc_;
};

// A memory device context with a 32-bit bottom-up bitmap selected into it. Dropping it
// selects the old bitmap back, deletes the bitmap and then the context.
class MemoryBitmap {
 public:
  // Tells the caller which step failed, since each has its own error text.
  enum class Failure { Context, Bitmap };
  struct Error {
    Failure failure;
    p::HResult code;
  };

  static std::expected<MemoryBitmap, Error> create(p::DcHandle screen, std::int32_t width, std::int32_t height) {
    // The fields are filled as the steps succeed and the destructor tests each one, so a partly
    // built object can be dropped on an early return.
    MemoryBitmap out;
    out.dc_ = p::create_compatible_dc(screen);
    if (out.dc_ == p::kNullDc) return std::unexpected(Error{Failure::Context, p::E_FAIL});
    // A positive height makes the rows bottom-up, the order a BMP file stores them in, so the
    // pixels can later be copied without flipping. The last value is the image size: 854 x 480 x 4
    // = 1,639,680 bytes.
    const p::BitmapInfoHeader header{40, width, height, 1, 32, 0, static_cast<std::uint32_t>(width) * height * 4};
    auto dib = p::create_dib_section(out.dc_, header);
    if (!dib) return std::unexpected(Error{Failure::Bitmap, dib.error()});
    if (dib->bitmap == p::kNullGdiObject || dib->bits == nullptr) return std::unexpected(Error{Failure::Bitmap, p::E_POINTER});
    out.dib_ = *dib;
    // The context's original bitmap is kept because it has to be selected back before ours can be
    // deleted.
    out.previous_ = p::select_object(out.dc_, dib->bitmap);
    return out;
  }
  // Leaves the source with null handles, so its destructor frees nothing and each handle has one
  // owner. `create` relies on this to hand its result out.
  MemoryBitmap(MemoryBitmap&& other) noexcept
      : dc_(std::exchange(other.dc_, p::kNullDc)), dib_(std::exchange(other.dib_, {})),
        previous_(std::exchange(other.previous_, p::kNullGdiObject)) {}
  MemoryBitmap& operator=(MemoryBitmap&&) = delete;
  ~MemoryBitmap() {
    // GDI does not delete a bitmap that is still selected into a context, so this must come before
    // the deletion.
    if (previous_ != p::kNullGdiObject) p::select_object(dc_, previous_);
    if (dib_.bitmap != p::kNullGdiObject) p::delete_object(dib_.bitmap);
    if (dc_ != p::kNullDc) p::delete_dc(dc_);
  }
  p::DcHandle dc() const { return dc_; }
  // The pixels belong to the bitmap, so the pointer is valid only while this object lives.
  const std::byte* bits() const { return dib_.bits; }

 private:
  MemoryBitmap() = default;
  p::DcHandle dc_ = p::kNullDc;
  p::DibSection dib_{};
  p::GdiObject previous_ = p::kNullGdiObject;
};

std::optional<p::Rect> monitor_rect(p::MonitorHandle monitor) {
  if (monitor == p::kNullMonitor) return std::nullopt;
  auto info = p::monitor_info(monitor);
  if (!info) return std::nullopt;
  return info->monitor;
}

std::optional<p::Rect> primary_rect() {
  return monitor_rect(p::monitor_from_point({0, 0}, p::MonitorFallback::MONITOR_DEFAULTTONULL));
}

// The window as the source when its rectangle can be read and is at least 17 x 17.
std::optional<Source> window_source(p::WindowHandle window) {
  auto rect = p::window_rect(window);
  if (!rect || rect->width() < kMinSourceSide || rect->height() < kMinSourceSide) return std::nullopt;
  return Source{*rect, window};
}

// One `resolve` overload exists per kind of target, and the visit in `preview_source` picks it.
// None means the target cannot be used, and the caller falls back to the screen.
std::optional<Source> resolve(const settings::PrimaryMonitor&) {
  if (auto rect = primary_rect()) return Source{*rect, std::nullopt};
  return std::nullopt;
}

std::optional<Source> resolve(const settings::MonitorByIndex& target) {
  // The lookup is given the stored index plus one, so 0 asks for 1. The largest value is passed
  // unchanged, because adding one would wrap it to 0.
  const auto n = target.index == std::numeric_limits<std::uint64_t>::max() ? target.index : target.index + 1;
  auto monitor = capture::find_monitor_by_index(n);
  if (!monitor) return std::nullopt;
  if (auto rect = monitor_rect(*monitor)) return Source{*rect, std::nullopt};
  return std::nullopt;
}

std::optional<Source> resolve(const settings::WindowByTitle& target) {
  auto window = capture::find_window_by_title(target.title);
  return window ? window_source(*window) : std::nullopt;
}

std::optional<Source> resolve(const settings::ActiveGame&) {
  const auto foreground = p::foreground_window();
  std::optional<p::WindowHandle> game;
  // The foreground window wins if it is a game; otherwise a search looks for one. Without a game
  // the primary monitor is used, but a game whose window is unreadable or too small gives none.
  if (capture::detect_game_window(foreground)) {
    game = foreground;
  } else if (auto found = capture::find_game_window()) {
    game = found->window;
  }
  if (game) return window_source(*game);
  return resolve(settings::PrimaryMonitor{});
}

Source preview_source(const settings::CaptureTarget& target) {
  // The last resort, the primary screen at the origin. The metric call returns 0 on failure, so
  // each side is raised to at least 1.
  const Source screen{{0, 0, std::max(p::system_metric(p::SystemMetric::SM_CXSCREEN), 1),
                       std::max(p::system_metric(p::SystemMetric::SM_CYSCREEN), 1)},
                      std::nullopt};
  auto resolved = std::visit([](const auto& t) { return resolve(t); }, target);
  return resolved.value_or(screen);
}

// BMP fields are little-endian: 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::vector<std::uint8_t> bmp_file(const std::byte* pixels, std::uint32_t width, std::uint32_t height) {
  // Four bytes per pixel keep each row a multiple of four bytes, as BMP requires, so no row
  // padding is needed.
  const std::uint32_t image = width * 4 * height;
  // The vector starts zeroed, so the header fields not written below, such as the compression,
  // stay 0. An 854 x 480 image gives a file of 1,639,734 bytes.
  std::vector<std::uint8_t> out(kHeaderBytes + image);
  out[0] = static_cast<std::uint8_t>('B');
  out[1] = static_cast<std::uint8_t>('M');
  put_u32(out, 2, static_cast<std::uint32_t>(out.size()));
  put_u32(out, 10, kHeaderBytes);
  put_u32(out, 14, 40);
  put_u32(out, 18, width);
  put_u32(out, 22, height);
  put_u16(out, 26, 1);
  put_u16(out, 28, 32);
  put_u32(out, 34, image);
  std::memcpy(out.data() + kHeaderBytes, pixels, image);
  return out;
}

// Draws the window into a bitmap of its own and stretches that into `output`; false when
// any step fails (what it made is freed).
bool draw_window(p::DcHandle screen, const MemoryBitmap& output, p::WindowHandle window, std::int32_t w,
                 std::int32_t h, std::int32_t out_w, std::int32_t out_h) {
  // The window draws itself at its own size, so it needs a full-size bitmap before the scaling.
  auto copy = MemoryBitmap::create(screen, w, h);
  if (!copy || !p::print_window(window, copy->dc(), p::PW_RENDERFULLCONTENT)) return false;
  p::stretch_blt(output.dc(), 0, 0, out_w, out_h, copy->dc(), 0, 0, w, h, p::SRCCOPY);
  return true;
}

}  // namespace

std::uint32_t preview_height(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width) {
  // Multiplied in 64 bits and rounded down: 1920 x 1080 at width 854 gives 480. `source_width`
  // must not be zero.
  const std::uint64_t h = static_cast<std::uint64_t>(source_height) * width / source_width;
  // The limits shrink with the width: at 427 they are 120 and 270. A 1080 x 1920 source at 854
  // would be 1518 high and is cut to 540.
  const std::uint64_t low = std::max<std::uint64_t>(1, std::uint64_t{kPreviewMinHeight} * width / kPreviewWidth);
  const std::uint64_t high = std::max<std::uint64_t>(1, std::uint64_t{kPreviewMaxHeight} * width / kPreviewWidth);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(h, low, high));
}

std::expected<std::vector<std::uint8_t>, std::string> render_preview_bmp(const settings::CaptureTarget& target,
                                                                         std::uint32_t width) {
  const std::uint32_t out_w = std::clamp(width, kPreviewMinWidth, kPreviewWidth);
  const Source source = preview_source(target);
  // Small or degenerate sides become 16, which also keeps the divisor in `preview_height` above
  // zero.
  const std::int32_t w = source.rect.width() < kMinSourceSide ? 16 : source.rect.width();
  const std::int32_t h = source.rect.height() < kMinSourceSide ? 16 : source.rect.height();
  const auto out_h = preview_height(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), out_w);
  ScreenDc screen;
  if (!screen.valid()) return std::unexpected(std::string("GetDC failed"));
  auto output = MemoryBitmap::create(screen.get(), static_cast<std::int32_t>(out_w), static_cast<std::int32_t>(out_h));
  if (!output) {
    if (output.error().failure == MemoryBitmap::Failure::Context)
      return std::unexpected(std::string("CreateCompatibleDC failed"));
    return std::unexpected(fmt::format("CreateDIBSection failed: {}", p::system_error_text(output.error().code)));
  }
  // The stretch mode belongs to the destination context, so setting it once here covers both the
  // window path and the screen copy. This mode drops surplus pixels instead of blending them.
  p::set_stretch_blt_mode(output->dc(), p::COLORONCOLOR);
  // `draw_window` fails only before it touches the output, so the screen copy starts from an
  // undrawn bitmap. That copy shows whatever covers the window at that moment.
  if (!source.window || !draw_window(screen.get(), *output, *source.window, w, h, static_cast<std::int32_t>(out_w),
                                     static_cast<std::int32_t>(out_h)))
    p::stretch_blt(output->dc(), 0, 0, static_cast<std::int32_t>(out_w), static_cast<std::int32_t>(out_h), screen.get(),
                   source.rect.left, source.rect.top, w, h, p::SRCCOPY);
  return bmp_file(output->bits(), out_w, out_h);
}

}  // namespace orvex::replay::sources
