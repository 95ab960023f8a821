#include "platform/sim/control.hpp"

#include <charconv>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/d3d11.hpp"
#include "platform/gdi.hpp"
#include "platform/sim/capture_sim.hpp"
#include "platform/sim/control_ops.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/file_manager_sim.hpp"
#include "platform/sim/key_names.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "platform/sim/registry_sim.hpp"
#include "platform/sim/shell_sim.hpp"
#include "platform/sim/sound_sim.hpp"
#include "platform/wide_text.hpp"

namespace orvex::platform::sim {

namespace {

using nlohmann::json;
using ops::Answer;

// Converts to any std::expected with a text error, so helpers and handlers with different value
// types can share it.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A whole number of 0 or more, whether the JSON holds it as signed or unsigned.
bool non_negative(const json& v) {
  // The library parses 5 as unsigned, but a value built from a C++ int is stored as signed, so
  // both kinds are tested. A floating 5.0 is refused.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::expected<WindowHandle, std::string> window_of(const json& message) {
  if (!message.contains("window")) return fail("missing \"window\" (a handle or a title)");
  const auto& w = message["window"];
  // A number is taken as the handle without looking it up here. A title must match exactly, and
  // the first match in snapshot order wins when several windows share it.
  if (non_negative(w)) return WindowHandle{w.get<std::uintptr_t>()};
  if (!w.is_string()) return fail("\"window\" must be a handle or a title");
  for (const auto& window : desktop().snapshot().windows)
    if (window.title == utf16_from_utf8(w.get<std::string>())) return window.handle;
  return fail(fmt::format("no window titled \"{}\"", w.get<std::string>()));
}

Answer done(std::expected<void, std::string> result) {
  if (!result) return fail(result.error());
  // An operation with nothing to report answers an empty object, to which apply() adds "ok".
  return json::object();
}

json live_objects() {
  json out = json::object();
  // Walks the kinds by number, which relies on them running from 0 without gaps.
  for (std::size_t k = 0; k < d3d11::kObjectKindCount; ++k) {
    const auto kind = static_cast<d3d11::ObjectKind>(k);
    out[std::string(d3d11::object_kind_name(kind))] = d3d11::live_objects(kind);
  }
  const auto gdi = live_gdi_objects();
  out["GdiDeviceContext"] = gdi.device_contexts;
  out["GdiBitmap"] = gdi.bitmaps;
  return out;
}

json sounds_played() {
  json out = json::array();
  for (const auto& s : played_sounds())
    out.push_back({{"bytes", s.bytes}, {"flags", s.flags}, {"file", s.file ? json(s.file->string()) : json(nullptr)}});
  return out;
}

// The parts are read one after another, not under a common lock, so with a session running the
// desktop and the frame count can belong to slightly different moments.
Answer observe(const json&) {
  return json{{"desktop", desktop_to_json(desktop().snapshot())},
              {"live_objects", live_objects()},
              {"captures",
               {{"running", running_capture_sessions()}, {"frames_delivered", delivered_capture_frames()}}},
              {"sounds", sounds_played()},
              {"urls", shell_opened()},
              {"file_manager", file_manager_starts()},
              {"registry", registry_to_json()}};
}

// The last frames the capture delivered: what each picture's strip reads, when it was captured
// and when the consumer took it (null until it has).
Answer captured_frames(const json&) {
  json frames = json::array();
  for (const auto& f : recent_delivered_frames())
    frames.push_back({{"sequence", f.sequence},
                      {"time_us", f.time_us},
                      {"taken_us", f.taken_us < 0 ? json() : json(f.taken_us)}});
  return json{{"frames", frames}};
}

Answer front(const json& m) {
  auto w = window_of(m);
  if (!w) return fail(w.error());
  return done(desktop().bring_to_front(*w));
}

Answer resize(const json& m) {
  auto w = window_of(m);
  if (!w) return fail(w.error());
  // The present rectangle supplies whatever the message leaves out: for a window at left 100 and
  // 800 wide, only "x": 300 gives left 300 and right 1100, a move without a resize.
  auto window = desktop().window(*w);
  if (!window) return fail("no such window");
  try {
    const int x = m.value("x", window->rect.left), y = m.value("y", window->rect.top);
    const int width = m.value("width", window->rect.width()), height = m.value("height", window->rect.height());
    return done(desktop().set_window_rect(*w, Rect{x, y, x + width, y + height}));
  } catch (const json::exception&) {
    // value() throws when a field is present with the wrong type. Caught here, it gives a clearer
    // text than the general one in apply().
    return fail("x, y, width and height must be numbers");
  }
}

// An absent field and one that is not a boolean both give nullopt, so "visible": 1 has the same
// effect as leaving it out.
std::optional<bool> flag(const json& m, const char* key) {
  if (!m.contains(key) || !m[key].is_boolean()) return std::nullopt;
  return m[key].get<bool>();
}

// Applies title, content and state in that order, and stops at the first error with the earlier
// ones already in force. The state call is made even when none of its three flags is given.
Answer set_window(const json& m) {
  auto w = window_of(m);
  if (!w) return fail(w.error());
  if (m.contains("title")) {
    if (!m["title"].is_string()) return fail("\"title\" must be a text");
    if (auto r = desktop().set_window_title(*w, utf16_from_utf8(m["title"].get<std::string>())); !r) return fail(r.error());
  }
  if (m.contains("content")) {
    const auto content = m["content"];
    if (content != "still" && content != "changing") return fail("\"content\" must be \"still\" or \"changing\"");
    auto r = desktop().set_window_content(*w, content == "changing" ? Content::Changing : Content::Still);
    if (!r) return fail(r.error());
  }
  return done(desktop().set_window_state(*w, flag(m, "visible"), flag(m, "minimized"), flag(m, "maximized")));
}

Answer close(const json& m) {
  auto w = window_of(m);
  if (!w) return fail(w.error());
  return done(desktop().close_window(*w));
}

Answer open_window(const json& m) {
  auto window = window_from_json(m.value("window", json::object()));
  if (!window) return fail(window.error());
  auto handle = desktop().open_window(std::move(*window));
  if (!handle) return fail(handle.error());
  return json{{"handle", static_cast<std::uintptr_t>(*handle)}};
}

Answer start_process(const json& m) {
  auto process = process_from_json(m.value("process", json::object()));
  if (!process) return fail(process.error());
  // Kept before the process is moved into the desktop, since the windows below need it.
  const auto pid = process->pid;
  if (auto r = desktop().start_process(std::move(*process)); !r) return fail(r.error());
  json handles = json::array();
  // Each entry is a copy so that the new process's pid can be written into it, replacing any pid
  // the message gave. If a window fails, the process and the windows opened before it remain.
  for (auto entry : m.value("windows", json::array())) {
    entry["pid"] = pid;
    auto window = window_from_json(entry);
    if (!window) return fail(window.error());
    auto handle = desktop().open_window(std::move(*window));
    if (!handle) return fail(handle.error());
    handles.push_back(static_cast<std::uintptr_t>(*handle));
  }
  return json{{"windows", handles}};
}

Answer end_process(const json& m) {
  // The presence test must come first: reading an absent key from a const JSON object is undefined
  // behaviour.
  if (!m.contains("pid") || !non_negative(m["pid"])) return fail("missing \"pid\"");
  return done(desktop().end_process(m["pid"].get<std::uint32_t>()));
}

// The shell's next open fails with `code`, a ShellExecute result of 0 to 32 (2, the
// program was not found, when absent), and opens nothing.
Answer fail_shell_open(const json& m) {
  std::intptr_t code = SE_ERR_FNF;
  if (m.contains("code")) {
    const auto& c = m["code"];
    // The range is checked on the full 64-bit value before the cast, so a huge number cannot be
    // narrowed into a valid code.
    if (!non_negative(c) || c.get<std::uint64_t>() > 32) return fail("\"code\" must be a shell result of 0 to 32");
    code = static_cast<std::intptr_t>(c.get<std::uint64_t>());
  }
  fail_next_shell_open(code);
  return json::object();
}

}  // namespace

namespace {

struct Op {
  std::string_view name;
  Answer (*apply)(const json&);
};

// An operation can be reached only through its entry here. Names must be unique, because the
// lookup runs to the end and the last match would win.
constexpr Op kOps[] = {
    {"observe", observe},       {"front", front},
    {"resize", resize},         {"set_window", set_window},
    {"close", close},           {"open_window", open_window},
    {"start_process", start_process}, {"end_process", end_process},
    {"key_chord", ops::key_chord}, {"key", ops::key},
    {"inject_failure", ops::inject_failure}, {"clear_failures", ops::clear_failures},
    {"load_library", ops::load_library},
    {"audio_endpoint", ops::audio_endpoint}, {"audio_session", ops::audio_session},
    {"audio_observe", ops::audio_observe}, {"captured_frames", captured_frames},
    {"fail_shell_open", fail_shell_open},
};

// Turns the JSON library's exceptions into error answers, so handlers can read fields without
// testing every type. Other exceptions pass through to the caller.
json apply(const Op& op, const json& message) {
  Answer result;
  try {
    result = op.apply(message);
  } catch (const json::exception& e) {
    result = fail(fmt::format("bad field in the message: {}", e.what()));
  }
  if (!result) return {{"ok", false}, {"error", result.error()}};
  json answer = std::move(*result);
  // The result must be an object: on an array this line would throw, and it stands outside the try
  // block.
  answer["ok"] = true;
  return answer;
}

}  // namespace

nlohmann::json handle_control_message(const nlohmann::json& message) {
  json answer;
  // A message that is not an object, or has no "op", yields null here and is answered with
  // "unknown op null" instead of an exception.
  const auto op = message.is_object() ? message.value("op", json()) : json();
  const Op* found = nullptr;
  for (const auto& o : kOps)
    if (op.is_string() && o.name == op.get<std::string>()) found = &o;
  if (!found) {
    answer = {{"ok", false}, {"error", fmt::format("unknown op {}", op.dump())}};
  } else {
    answer = apply(*found, message);
  }
  // The id is echoed unchanged, whatever its type and also on errors, so a sender can match
  // answers to its messages.
  if (message.is_object() && message.contains("id")) answer["id"] = message["id"];
  return answer;
}

}  // namespace orvex::platform::sim
