// The GDI objects of platform/gdi.hpp on the virtual desktop: device contexts (the screen's
// and memory ones) and 32-bit device-independent bitmaps in memory, counted while alive.
// The screen shows each monitor's background with the visible windows over it as flat
// colours, so a still of a window or of a rectangle can be told from another. A monitor
// of changing content shows the capture's test pattern instead of its background, with
// the number of the display refresh now on the desktop's clock, so stills taken at
// different moments differ and tell which moment they show.
//
// Threads: one lock over the object table; a stretch copies under it (the pictures are
// small and only the preview draws).
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/test_pattern.hpp"

namespace orvex::platform {

namespace {

struct Bitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;  // positive: bottom-up rows
  std::vector<std::byte> bits;
};

struct Dc {
  bool screen = false;
  GdiObject selected = kNullGdiObject;  // the stock bitmap until one is selected
  int stretch_mode = 1;                 // BLACKONWHITE
};

// Every memory DC starts with this 1 x 1 bitmap selected; it is never deleted nor counted.
constexpr GdiObject kStockBitmap{0x0185000F};

struct Table {
  std::mutex mutex;
  std::map<DcHandle, Dc> dcs;
  std::map<GdiObject, std::shared_ptr<Bitmap>> bitmaps;
  std::uintptr_t next = 0x10001;
};

Table& table() {
  static auto* t = new Table();  // outlives every thread that draws
  return *t;
}

std::uint32_t window_colour(WindowHandle window) {
  const auto h = static_cast<std::uint32_t>(window) * 2654435761u;
  return 0xFF000000u | (h & 0x00FFFFFFu) | 0x00404040u;
}

constexpr std::uint32_t kBackground = 0xFF203040u;  // BGRA bytes 40 30 20 FF

// The pattern a changing monitor shows, drawn small (its layout is relative to the
// frame, so sampling it at the monitor's size keeps it readable).
struct MonitorPicture {
  static constexpr std::uint32_t kWidth = 480, kHeight = 270;
  Rect rect;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(Point p) const {
    const auto x = static_cast<std::int64_t>(p.x - rect.left) * kWidth / std::max(1, rect.width());
    const auto y = static_cast<std::int64_t>(p.y - rect.top) * kHeight / std::max(1, rect.height());
    return pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)];
  }
};

std::vector<MonitorPicture> changing_monitors(const sim::DesktopState& state) {
  std::vector<MonitorPicture> out;
  const auto since_epoch = sim::desktop().clock().now().time_since_epoch();
  for (const auto& m : state.monitors) {
    if (m.content != sim::Content::Changing) continue;
    const auto refresh = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() *
                         static_cast<std::int64_t>(m.refresh_hz) / 1'000'000'000;
    MonitorPicture picture{m.rect, std::vector<std::uint32_t>(MonitorPicture::kWidth * MonitorPicture::kHeight)};
    sim::draw_test_pattern(reinterpret_cast<std::byte*>(picture.pixels.data()), MonitorPicture::kWidth * 4,
                           MonitorPicture::kWidth, MonitorPicture::kHeight, static_cast<std::uint64_t>(refresh));
    out.push_back(std::move(picture));
  }
  return out;
}

// The colour at a desktop point: the topmost visible, restored window there that does not
// keep itself out of captures, else the monitor's picture or background there, else black.
std::uint32_t screen_pixel(const sim::DesktopState& state, const std::vector<MonitorPicture>& changing, Point p) {
  for (const auto& w : state.windows)
    if (w.visible && !w.minimized && w.display_affinity != WDA_EXCLUDEFROMCAPTURE && w.rect.contains(p))
      return window_colour(w.handle);
  for (const auto& picture : changing)
    if (picture.rect.contains(p)) return picture.at(p) | 0xFF000000u;
  for (const auto& m : state.monitors)
    if (m.rect.contains(p)) return kBackground;
  return 0xFF000000u;
}

std::uint32_t* row_pixels(Bitmap& b, std::int32_t y) {
  const std::int32_t rows = std::abs(b.height);
  const std::int32_t stored = b.height > 0 ? rows - 1 - y : y;
  return reinterpret_cast<std::uint32_t*>(b.bits.data()) + static_cast<std::size_t>(stored) * b.width;
}

Bitmap* selected_bitmap(Table& t, DcHandle dc) {
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end()) return nullptr;
  auto b = t.bitmaps.find(d->second.selected);
  return b == t.bitmaps.end() ? nullptr : b->second.get();
}

DcHandle add_dc(Table& t, bool screen) {
  const DcHandle handle{t.next++};
  t.dcs[handle] = Dc{screen, screen ? kNullGdiObject : kStockBitmap};
  return handle;
}

}  // namespace

DcHandle get_screen_dc() {
  if (sim::take_failure("GetDC")) return kNullDc;
  std::lock_guard lock(table().mutex);
  return add_dc(table(), true);
}

bool release_dc(DcHandle dc) {
  std::lock_guard lock(table().mutex);
  auto d = table().dcs.find(dc);
  if (d == table().dcs.end() || !d->second.screen) return false;
  table().dcs.erase(d);
  return true;
}

DcHandle create_compatible_dc(DcHandle dc) {
  if (sim::take_failure("CreateCompatibleDC")) return kNullDc;
  std::lock_guard lock(table().mutex);
  if (dc != kNullDc && !table().dcs.contains(dc)) return kNullDc;
  return add_dc(table(), false);
}

bool delete_dc(DcHandle dc) {
  std::lock_guard lock(table().mutex);
  auto d = table().dcs.find(dc);
  if (d == table().dcs.end() || d->second.screen) return false;
  table().dcs.erase(d);
  return true;
}

std::expected<DibSection, HResult> create_dib_section(DcHandle dc, const BitmapInfoHeader& header) {
  if (auto hr = sim::take_failure("CreateDIBSection")) return std::unexpected(*hr);
  if (header.size != 40 || header.width <= 0 || header.height == 0 || header.bit_count != 32 || header.planes != 1)
    return std::unexpected(E_INVALIDARG);
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = header.width;
  bitmap->height = header.height;
  bitmap->bits.resize(static_cast<std::size_t>(header.width) * std::abs(header.height) * 4);
  std::lock_guard lock(table().mutex);
  if (dc != kNullDc && !table().dcs.contains(dc)) return std::unexpected(E_HANDLE);
  const GdiObject handle{table().next++};
  table().bitmaps[handle] = bitmap;
  return DibSection{handle, bitmap->bits.data()};
}

GdiObject select_object(DcHandle dc, GdiObject object) {
  std::lock_guard lock(table().mutex);
  auto d = table().dcs.find(dc);
  if (d == table().dcs.end() || d->second.screen) return kNullGdiObject;
  if (object != kStockBitmap && !table().bitmaps.contains(object)) return kNullGdiObject;
  // A bitmap is selected into one memory DC at a time.
  for (const auto& [handle, other] : table().dcs)
    if (handle != dc && other.selected == object && object != kStockBitmap) return kNullGdiObject;
  return std::exchange(d->second.selected, object);
}

bool delete_object(GdiObject object) {
  std::lock_guard lock(table().mutex);
  for (const auto& [handle, dc] : table().dcs)
    if (dc.selected == object) return false;  // still selected: Windows refuses
  return table().bitmaps.erase(object) == 1;
}

int set_stretch_blt_mode(DcHandle dc, int mode) {
  std::lock_guard lock(table().mutex);
  auto d = table().dcs.find(dc);
  if (d == table().dcs.end()) return 0;
  return std::exchange(d->second.stretch_mode, mode);
}

bool stretch_blt(DcHandle dst, int dst_x, int dst_y, int dst_w, int dst_h, DcHandle src, int src_x, int src_y,
                 int src_w, int src_h, std::uint32_t rop) {
  if (rop != SRCCOPY || dst_w <= 0 || dst_h <= 0 || src_w <= 0 || src_h <= 0) return false;
  const auto state = sim::desktop().snapshot();
  const auto changing = changing_monitors(state);
  std::lock_guard lock(table().mutex);
  auto& t = table();
  Bitmap* out = selected_bitmap(t, dst);
  auto s = t.dcs.find(src);
  if (out == nullptr || s == t.dcs.end()) return false;
  Bitmap* in = s->second.screen ? nullptr : selected_bitmap(t, src);
  if (!s->second.screen && in == nullptr) return false;
  // Nearest source pixel for every destination pixel (COLORONCOLOR: no blending).
  for (int y = std::max(dst_y, 0); y < std::min(dst_y + dst_h, std::abs(out->height)); ++y) {
    const int sy = src_y + static_cast<int>(static_cast<std::int64_t>(y - dst_y) * src_h / dst_h);
    auto* row = row_pixels(*out, y);
    for (int x = std::max(dst_x, 0); x < std::min(dst_x + dst_w, out->width); ++x) {
      const int sx = src_x + static_cast<int>(static_cast<std::int64_t>(x - dst_x) * src_w / dst_w);
      if (in == nullptr) {
        row[x] = screen_pixel(state, changing, {sx, sy});
      } else if (sx >= 0 && sy >= 0 && sx < in->width && sy < std::abs(in->height)) {
        row[x] = row_pixels(*in, sy)[sx];
      }
    }
  }
  return true;
}

bool print_window(WindowHandle window, DcHandle dc, std::uint32_t) {
  if (sim::take_failure("PrintWindow")) return false;
  const auto w = sim::desktop().window(window);
  if (!w) return false;
  std::lock_guard lock(table().mutex);
  Bitmap* out = selected_bitmap(table(), dc);
  if (out == nullptr) return false;
  auto* pixels = reinterpret_cast<std::uint32_t*>(out->bits.data());
  std::fill(pixels, pixels + out->bits.size() / 4, window_colour(window));
  return true;
}

GdiObjectCounts live_gdi_objects() {
  std::lock_guard lock(table().mutex);
  return {static_cast<std::int64_t>(table().dcs.size()), static_cast<std::int64_t>(table().bitmaps.size())};
}

}  // namespace orvex::platform
