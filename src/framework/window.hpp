#pragma once
// Windows by label: their configuration, the requests the product makes of them and
// the events they report.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvex::framework {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string page;  // file of the embedded table, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // none: placed by the host (or centred)
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;  // takes the focus when shown
  bool visible = true;  // shown when created
  bool decorations = true;  // system title bar and frame
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<Rgba> background_color;
};

nlohmann::json to_json(const WindowConfig& config);

// What the product (or a page) asks of a window.
namespace request {
struct Show {};
struct Hide {};
struct SetFocus {};
struct Minimize {};
struct Unminimize {};
struct ToggleMaximize {};
struct StartDragging {};
struct Destroy {};
struct SetPosition { double x, y; };
struct SetSize { double width, height; };
struct SetAlwaysOnTop { bool on; };
struct SetIgnoreCursorEvents { bool on; };
struct SetSkipTaskbar { bool on; };
struct SetContentProtected { bool on; };
// What the page paints of a transparent window, in the page's pixels: rectangles with
// rounded corners. A host whose screen shows transparent pixels as they are (no
// compositor) shows the window in that shape only; none: the whole window.
struct ShapeRect { double x, y, width, height, radius; };
struct SetShape { std::vector<ShapeRect> rects; };
}  // namespace request

using WindowRequest =
    std::variant<request::Show, request::Hide, request::SetFocus, request::Minimize, request::Unminimize,
                 request::ToggleMaximize, request::StartDragging, request::Destroy, request::SetPosition,
                 request::SetSize, request::SetAlwaysOnTop, request::SetIgnoreCursorEvents,
                 request::SetSkipTaskbar, request::SetContentProtected, request::SetShape>;

// A short name of the request ("show", "set_position"...), for logs and the test host.
std::string_view request_name(const WindowRequest& request);

// The state the framework keeps of a live window.
struct WindowState {
  WindowConfig config;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  bool ignore_cursor_events = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<double> x, y;
  double width = 0, height = 0;
};

nlohmann::json to_json(const WindowState& state);

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

}  // namespace orvex::framework
