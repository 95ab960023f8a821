// The desktop file: the virtual desktop's JSON form, and the built-in default desktop.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/sim/desktop.hpp"
#include "platform/wide_text.hpp"

namespace orvex::platform::sim {

namespace {

using nlohmann::json;

// Turns a JSON description of monitors, windows, processes and adapters into a DesktopState, and
// writes a state back as JSON. The readers report bad input by throwing, and the public functions
// ending in _from_json catch that and return its text as the error of a std::expected.
// desktop_from_json reads the lists, then gives windows their handles, then resolves the
// foreground, in that order because the foreground is stored as a handle. desktop_from_env chooses
// between a file and the built-in table, and both pass through that same reader.
constexpr std::uintptr_t kFirstMonitorHandle = 0x10001;

// Thrown only inside this file and turned into the reader's error text.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void bad(std::string_view field, std::string_view what) {
  throw BadField(fmt::format("{}: {}", field, what));
}

// A whole number of 0 or more, whether the JSON holds it as signed or unsigned.
bool non_negative(const json& v) {
  // Parsed JSON text holds 5 as unsigned, while a value built from a C++ int is held as signed.
  // Testing unsigned first keeps values beyond the int64 range away from the signed get.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// An absent key and an explicit null both give the fallback; a value of the wrong kind becomes a
// BadField that names the key. The contains() test has to come first, because operator[] on a
// const json requires the key to exist.
template <class T>
T field(const json& object, const char* key, T fallback) {
  if (!object.contains(key) || object[key].is_null()) return fallback;
  try {
    return object[key].get<T>();
  } catch (const json::exception&) {
    bad(key, "wrong type");
  }
}

// Unlike field(), this refuses an explicit null, and negative numbers as well.
std::uint32_t flags_field(const json& object, const char* key, std::uint32_t fallback) {
  if (!object.contains(key)) return fallback;
  const auto& value = object[key];
  if (non_negative(value)) return value.get<std::uint32_t>();
  if (value.is_string()) {
    try {
      // Base 0 lets the prefix choose the base, so "0x10" and "16" both give 16. Text that stoul
      // cannot read throws, and control then falls to the bad() below.
      return static_cast<std::uint32_t>(std::stoul(value.get<std::string>(), nullptr, 0));
    } catch (const std::exception&) {
    }
  }
  bad(key, "expected a number or a \"0x...\" text");
}

// A fallback makes the key optional, std::nullopt makes it required. Position and size become
// edges: x 100, y 50, width 640, height 480 gives left 100, top 50, right 740, bottom 530.
Rect rect_field(const json& object, const char* key, std::optional<Rect> fallback) {
  if (!object.contains(key)) {
    if (!fallback) bad(key, "missing");
    return *fallback;
  }
  const auto& r = object[key];
  if (!r.is_object()) bad(key, "expected {x, y, width, height}");
  const auto x = field<std::int32_t>(r, "x", 0);
  const auto y = field<std::int32_t>(r, "y", 0);
  // The fallback of -1 makes a missing size fail the same check as a negative one, while 0 still
  // passes.
  const auto width = field<std::int32_t>(r, "width", -1);
  const auto height = field<std::int32_t>(r, "height", -1);
  if (width < 0 || height < 0) bad(key, "needs a width and a height of 0 or more");
  return Rect{x, y, x + width, y + height};
}

json rect_json(const Rect& r) { return {{"x", r.left}, {"y", r.top}, {"width", r.width()}, {"height", r.height()}}; }

Content content_field(const json& object) {
  const auto text = field<std::string>(object, "content", "still");
  if (text == "still") return Content::Still;
  if (text == "changing") return Content::Changing;
  bad("content", "expected \"still\" or \"changing\"");
}

const char* content_name(Content c) { return c == Content::Changing ? "changing" : "still"; }

// The handle comes from the position in the list: index 0 gets 0x10001, index 1 gets 0x10002. A
// handle in the JSON is not read, so reordering the list changes the handles.
Monitor monitor_from(const json& m, std::size_t index) {
  if (!m.is_object()) bad("monitors", "expected objects");
  Monitor monitor;
  monitor.handle = MonitorHandle{kFirstMonitorHandle + index};
  monitor.rect = rect_field(m, "rect", std::nullopt);
  if (monitor.rect.width() == 0 || monitor.rect.height() == 0) bad("rect", "a monitor needs a size");
  monitor.work = rect_field(m, "work", monitor.rect);
  monitor.dpi = field<std::uint32_t>(m, "dpi", 96);
  monitor.refresh_hz = field<std::uint32_t>(m, "refresh_hz", 60);
  if (monitor.refresh_hz == 0) bad("refresh_hz", "must be at least 1");
  monitor.primary = field<bool>(m, "primary", false);
  monitor.content = content_field(m);
  return monitor;
}

std::uint32_t pid_field(const json& w) {
  if (w.contains("pid") && w["pid"] == "self") return static_cast<std::uint32_t>(getpid());
  return field<std::uint32_t>(w, "pid", 0);
}

// A missing handle stays 0, the mark by which assign_handles finds the windows it must number.
// Only pid and rect are required.
Window window_from(const json& w) {
  if (!w.is_object()) bad("windows", "expected objects");
  Window window;
  window.handle = WindowHandle{field<std::uintptr_t>(w, "handle", 0)};
  window.title = utf16_from_utf8(field<std::string>(w, "title", ""));
  window.class_name = field<std::string>(w, "class", "");
  window.pid = pid_field(w);
  if (window.pid == 0) bad("pid", "a window needs its process id (or \"self\")");
  window.rect = rect_field(w, "rect", std::nullopt);
  window.style = flags_field(w, "style", WS_OVERLAPPEDWINDOW);
  window.ex_style = flags_field(w, "ex_style", 0);
  window.visible = field<bool>(w, "visible", true);
  window.minimized = field<bool>(w, "minimized", false);
  window.maximized = field<bool>(w, "maximized", false);
  window.content = content_field(w);
  return window;
}

Process process_from(const json& p) {
  if (!p.is_object()) bad("processes", "expected objects");
  Process process;
  process.pid = field<std::uint32_t>(p, "pid", 0);
  if (process.pid == 0) bad("pid", "a process needs an id other than 0");
  process.image = utf16_from_utf8(field<std::string>(p, "image", ""));
  process.protected_process = field<bool>(p, "protected", false);
  return process;
}

Adapter adapter_from(const json& a) {
  if (!a.is_object()) bad("adapters", "expected objects");
  Adapter adapter;
  const auto vendor = field<std::string>(a, "vendor", "");
  if (vendor == "nvidia") {
    adapter = {GpuVendor::Nvidia, "NVIDIA GeForce RTX 4070", 0x10DE, 12ull << 30};
  } else if (vendor == "amd") {
    adapter = {GpuVendor::Amd, "AMD Radeon RX 7800 XT", 0x1002, 16ull << 30};
  } else if (vendor == "intel") {
    adapter = {GpuVendor::Intel, "Intel(R) UHD Graphics 770", 0x8086, 128ull << 20};
  } else {
    bad("vendor", "expected \"nvidia\", \"amd\" or \"intel\"");
  }
  // The vendor's preset serves as the fallback, so the JSON can override the name and the memory
  // separately, while the vendor id stays tied to the vendor.
  adapter.name = field<std::string>(a, "name", adapter.name);
  adapter.dedicated_memory = field<std::uint64_t>(a, "dedicated_memory", adapter.dedicated_memory);
  return adapter;
}

const char* vendor_name(GpuVendor v) {
  switch (v) {
    case GpuVendor::Nvidia: return "nvidia";
    case GpuVendor::Amd: return "amd";
    case GpuVendor::Intel: return "intel";
  }
  return "nvidia";
}

// Reads the items in list order, which the running index for monitor_from relies on. A missing key
// gives an empty list, but an explicit null is refused.
template <class T, class F>
std::vector<T> list_field(const json& object, const char* key, F read) {
  std::vector<T> out;
  if (!object.contains(key)) return out;
  if (!object[key].is_array()) bad(key, "expected a list");
  for (const auto& item : object[key]) out.push_back(read(item));
  return out;
}

// Leaves exactly one primary in a non-empty list. A marked monitor wins; without a mark it is the
// first one containing the point (0, 0), and if none does, the first in the list.
void choose_primary(std::vector<Monitor>& monitors) {
  int primaries = 0;
  for (const auto& m : monitors) primaries += m.primary ? 1 : 0;
  if (primaries > 1) bad("primary", "only one monitor can be the primary");
  if (primaries == 1 || monitors.empty()) return;
  for (auto& m : monitors) {
    if (m.rect.contains({0, 0})) {
      m.primary = true;
      return;
    }
  }
  monitors.front().primary = true;
}

// With no foreground key the first window is taken, while an explicit null means no window. A text
// is compared with titles and a number with handles. The first match in list order wins, so of two
// windows with the same title the earlier is chosen.
WindowHandle foreground_from(const json& j, const std::vector<Window>& windows) {
  if (!j.contains("foreground")) return windows.empty() ? kNullWindow : windows.front().handle;
  const auto& f = j["foreground"];
  if (f.is_null()) return kNullWindow;
  for (const auto& w : windows) {
    if ((f.is_string() && w.title == utf16_from_utf8(f.get<std::string>())) ||
        (non_negative(f) && static_cast<std::uintptr_t>(w.handle) == f.get<std::uintptr_t>()))
      return w.handle;
  }
  bad("foreground", "names no window (give a handle or a title)");
}

// Windows the file gives no handle get one in order, after the ones it names.
void assign_handles(std::vector<Window>& windows) {
  // The named handles are collected in a first pass, so that a window without one cannot be given
  // a number that a later window claims.
  std::set<std::uintptr_t> taken;
  for (const auto& w : windows) {
    const auto h = static_cast<std::uintptr_t>(w.handle);
    if (h != 0 && !taken.insert(h).second) bad("handle", fmt::format("0x{:X} is given twice", h));
  }
  // *rbegin() is the largest handle in the ordered set. With 0x100 and 0x200 taken the next ones
  // are 0x204 and 0x208; with none taken they are 0x20010 and 0x20014.
  std::uintptr_t next = taken.empty() ? 0x20010 : *taken.rbegin() + 4;
  for (auto& w : windows) {
    if (w.handle != kNullWindow) continue;
    w.handle = WindowHandle{next};
    next += 4;
  }
}

DesktopState state_from(const json& j) {
  if (!j.is_object()) bad("desktop", "expected an object");
  DesktopState state;
  std::size_t index = 0;
  state.monitors = list_field<Monitor>(j, "monitors", [&](const json& m) { return monitor_from(m, index++); });
  choose_primary(state.monitors);
  state.processes = list_field<Process>(j, "processes", process_from);
  state.windows = list_field<Window>(j, "windows", window_from);
  state.adapters = list_field<Adapter>(j, "adapters", adapter_from);
  state.audio_endpoints = list_field<json>(j, "audio_endpoints", [](const json& e) { return e; });
  for (auto vk : list_field<std::uint16_t>(j, "keys_down", [](const json& k) { return k.get<std::uint16_t>(); }))
    state.keys_down.insert(vk);
  return state;
}

}  // namespace

nlohmann::json window_to_json(const Window& w) {
  return {{"handle", static_cast<std::uintptr_t>(w.handle)},
          {"title", utf8_from_utf16(w.title)},
          {"class", w.class_name},
          {"pid", w.pid},
          {"rect", rect_json(w.rect)},
          {"style", w.full_style()},
          {"ex_style", w.ex_style},
          {"display_affinity", w.display_affinity},
          {"visible", w.visible},
          {"minimized", w.minimized},
          {"maximized", w.maximized},
          {"content", content_name(w.content)}};
}

// Reads one window on its own: assign_handles does not run, so a window without a handle comes
// back with 0.
std::expected<Window, std::string> window_from_json(const nlohmann::json& j) {
  try {
    return window_from(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Process, std::string> process_from_json(const nlohmann::json& j) {
  try {
    return process_from(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<DesktopState, std::string> desktop_from_json(const nlohmann::json& j) {
  try {
    DesktopState state = state_from(j);
    assign_handles(state.windows);
    state.foreground = foreground_from(j, state.windows);
    return state;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Monitor handles, vendor_id and self_pid are there for whoever reads the output; state_from takes
// none of them back. A null foreground means no window, as it does on input.
nlohmann::json desktop_to_json(const DesktopState& state) {
  json monitors = json::array(), windows = json::array(), processes = json::array(), adapters = json::array();
  for (const auto& m : state.monitors)
    monitors.push_back({{"handle", static_cast<std::uintptr_t>(m.handle)},
                        {"rect", rect_json(m.rect)},
                        {"work", rect_json(m.work)},
                        {"dpi", m.dpi},
                        {"refresh_hz", m.refresh_hz},
                        {"primary", m.primary},
                        {"content", content_name(m.content)}});
  for (const auto& w : state.windows) windows.push_back(window_to_json(w));
  for (const auto& p : state.processes)
    processes.push_back({{"pid", p.pid}, {"image", utf8_from_utf16(p.image)}, {"protected", p.protected_process}});
  for (const auto& a : state.adapters)
    adapters.push_back({{"vendor", vendor_name(a.vendor)},
                        {"name", a.name},
                        {"vendor_id", a.vendor_id},
                        {"dedicated_memory", a.dedicated_memory}});
  return {{"monitors", monitors},
          {"windows", windows},
          {"processes", processes},
          {"adapters", adapters},
          {"audio_endpoints", state.audio_endpoints},
          {"foreground", state.foreground == kNullWindow ? json(nullptr)
                                                         : json(static_cast<std::uintptr_t>(state.foreground))},
          {"keys_down", state.keys_down},
          {"self_pid", getpid()}};
}

// The one window names no handle, so it gets 0x20010 and, with no foreground key, becomes the
// foreground. The monitor gets 96 dpi and 60 Hz from the fallbacks.
DesktopState default_desktop() {
  static const json kDefault = {
      {"monitors", {{{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                     {"work", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}}},
                     {"primary", true}}}},
      {"processes", {{{"pid", 4242}, {"image", "C:\\Games\\Counter-Strike 2\\game\\bin\\win64\\cs2.exe"}}}},
      {"windows", {{{"title", "Counter-Strike 2"},
                    {"class", "SDL_app"},
                    {"pid", 4242},
                    {"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                    {"style", WS_POPUP},
                    {"content", "changing"}}}},
      {"adapters", {{{"vendor", "nvidia"}}}},
  };
  // The result is dereferenced without a test, so an edit to the table must keep it acceptable to
  // desktop_from_json.
  return *desktop_from_json(kDefault);
}

std::expected<DesktopState, std::string> desktop_from_env() {
  const char* path = std::getenv("ORVEX_SIM_DESKTOP");
  // Unset and empty both choose the built-in desktop; a file that cannot be opened is an error and
  // does not fall back.
  if (path == nullptr || *path == '\0') return default_desktop();
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot read the desktop file {}", path));
  std::stringstream text;
  text << in.rdbuf();
  // The false turns exceptions off: a syntax error, or an empty file, gives a discarded value
  // instead.
  auto parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(fmt::format("the desktop file {} is not JSON", path));
  auto state = desktop_from_json(parsed);
  if (!state) return std::unexpected(fmt::format("the desktop file {}: {}", path, state.error()));
  return state;
}

}  // namespace orvex::platform::sim
