/*
 * Gives windows their outward form: a short name for each request, and JSON objects for a window's
 * configuration and its state. The state's JSON nests the configuration's, so a key added to the
 * latter appears in both. Unset optional values are written as null rather than left out, so the
 * set of keys is the same for every window.
 */
#include "framework/window.hpp"

#include <nlohmann/json.hpp>

namespace orvex::framework {
namespace {

// Both arms are built as json because the conditional operator needs one common type.
nlohmann::json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Visitor with one overload per alternative of WindowRequest and no catch-all, so a request type
// added to the variant does not compile until it is named here. The views point at string literals
// and stay valid for the whole run.
struct RequestName {
  std::string_view operator()(const request::Show&) const { return "show"; }
  std::string_view operator()(const request::Hide&) const { return "hide"; }
  std::string_view operator()(const request::SetFocus&) const { return "set_focus"; }
  std::string_view operator()(const request::Minimize&) const { return "minimize"; }
  std::string_view operator()(const request::Unminimize&) const { return "unminimize"; }
  std::string_view operator()(const request::ToggleMaximize&) const { return "toggle_maximize"; }
  std::string_view operator()(const request::StartDragging&) const { return "start_dragging"; }
  std::string_view operator()(const request::Destroy&) const { return "destroy"; }
  std::string_view operator()(const request::SetPosition&) const { return "set_position"; }
  std::string_view operator()(const request::SetSize&) const { return "set_size"; }
  std::string_view operator()(const request::SetAlwaysOnTop&) const { return "set_always_on_top"; }
  std::string_view operator()(const request::SetIgnoreCursorEvents&) const { return "set_ignore_cursor_events"; }
  std::string_view operator()(const request::SetSkipTaskbar&) const { return "set_skip_taskbar"; }
  std::string_view operator()(const request::SetContentProtected&) const { return "set_content_protected"; }
  std::string_view operator()(const request::SetShape&) const { return "set_shape"; }
};

}  // namespace

// TestHost builds its call keys from these names, so renaming one changes what tests must pass to
// fail_next and find in calls.
std::string_view request_name(const WindowRequest& request) { return std::visit(RequestName{}, request); }

nlohmann::json to_json(const WindowConfig& c) {
  // Stays null without a colour; otherwise an array in the order r, g, b, a, such as [255, 0, 0,
  // 255].
  nlohmann::json background = nullptr;
  if (c.background_color) {
    const auto& b = *c.background_color;
    background = {b.r, b.g, b.b, b.a};
  }
  // The list becomes a JSON object because each item is a pair that starts with a string; a single
  // item of another form would make the whole result an array.
  return {
      {"label", c.label},
      {"page", c.page},
      {"title", c.title},
      {"width", c.width},
      {"height", c.height},
      {"min_width", optional_number(c.min_width)},
      {"min_height", optional_number(c.min_height)},
      {"max_width", optional_number(c.max_width)},
      {"max_height", optional_number(c.max_height)},
      {"x", optional_number(c.x)},
      {"y", optional_number(c.y)},
      {"center", c.center},
      {"resizable", c.resizable},
      {"maximizable", c.maximizable},
      {"minimizable", c.minimizable},
      {"closable", c.closable},
      {"focus", c.focus},
      {"visible", c.visible},
      {"decorations", c.decorations},
      {"shadow", c.shadow},
      {"transparent", c.transparent},
      {"always_on_top", c.always_on_top},
      {"skip_taskbar", c.skip_taskbar},
      {"content_protected", c.content_protected},
      {"background_color", background},
  };
}

// Live values sit at the top level and the configuration under "config", so keys such as "visible"
// appear at both levels and may differ.
nlohmann::json to_json(const WindowState& s) {
  return {
      {"label", s.config.label},
      {"visible", s.visible},
      {"focused", s.focused},
      {"minimized", s.minimized},
      {"maximized", s.maximized},
      {"always_on_top", s.always_on_top},
      {"ignore_cursor_events", s.ignore_cursor_events},
      {"skip_taskbar", s.skip_taskbar},
      {"content_protected", s.content_protected},
      {"x", optional_number(s.x)},
      {"y", optional_number(s.y)},
      {"width", s.width},
      {"height", s.height},
      {"config", to_json(s.config)},
  };
}

}  // namespace orvex::framework
