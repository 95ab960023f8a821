// The App: window table, managed state, event log and the entry of page calls. The
// window table and the event log are read from any thread under their own locks; window
// changes, set-up and calls run on the UI thread.
#include "framework/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"

namespace orvex::framework {
namespace {

// How long another thread waits for the UI thread to build a window or answer a query.
constexpr auto kUiWait = std::chrono::seconds(10);
constexpr std::string_view kNoUiAnswer = "the UI loop did not answer";

std::string missing_window(const std::string& label) { return fmt::format("window `{}` not found", label); }

// A page's shape of its window: `rects`, a list of {x, y, width, height, radius} in the
// page's pixels, each a finite number, sizes and radius not negative. A page names a few
// boxes; a longer list is refused rather than built into a region of the window.
constexpr std::size_t kMaxShapeRects = 64;

std::expected<request::SetShape, std::string> read_shape(const nlohmann::json& args) {
  const auto it = args.find("rects");
  if (it == args.end() || !it->is_array() || it->size() > kMaxShapeRects)
    return std::unexpected(fmt::format("expected `rects`, a list of at most {} boxes", kMaxShapeRects));
  request::SetShape shape;
  for (const auto& box : *it) {
    request::ShapeRect rect{};
    const std::pair<const char*, double*> fields[] = {
        {"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}, {"radius", &rect.radius}};
    for (const auto& [name, value] : fields) {
      const auto field = box.is_object() ? box.find(name) : box.end();
      if (!box.is_object() || field == box.end() || !field->is_number() || !std::isfinite(field->get<double>()))
        return std::unexpected(fmt::format("expected a number `{}` in every box", name));
      *value = field->get<double>();
    }
    if (rect.width < 0 || rect.height < 0 || rect.radius < 0)
      return std::unexpected("a box's size and radius cannot be negative");
    shape.rects.push_back(rect);
  }
  return shape;
}

}  // namespace

App::App(Context context, Host& host, UiLoop& loop, runtime::Runtime& runtime)
    : context_(std::move(context)), host_(host), loop_(loop), runtime_(runtime) {}

std::expected<void, std::string> App::start() {
  loop_.bind_to_current_thread();
  if (auto attached = host_.attach(*this); !attached) return attached;
  for (const auto& config : context_.config.windows) {
    if (auto created = create_window_now(config); !created)
      return std::unexpected(fmt::format("failed to create window `{}`: {}", config.label, created.error()));
  }
  if (setup_) setup_(*this);
  return {};
}

std::expected<int, std::string> App::run() {
  if (auto started = start(); !started) return std::unexpected(started.error());
  const int code = loop_.run();
  if (loop_end_) loop_end_();
  host_.finish(kFinishLimit);
  return code;
}

void App::host_lost(std::string_view why) {
  log::warn(log::target::framework, "{}: ending", why);
  if (loop_end_) loop_end_();
  if (host_lost_) host_lost_();
  log::flush();
  _exit(1);
}

void App::exit(int code) {
  auto stop = [this, code] {
    host_.exiting(code);
    loop_.quit(code);
  };
  if (loop_.is_ui_thread()) {
    stop();
  } else {
    loop_.post(std::move(stop));
  }
}

App::~App() { join_openers(false); }

void App::open_external(std::string address) const {
  if (!open_external_) {
    log::warn(log::target::framework, "cannot open {}: the application opens no outside addresses", address);
    return;
  }
  join_openers(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto opening = runtime::Thread::start({"orvex-open-link"}, [opener = open_external_, address, done]() mutable {
    if (auto opened = opener(address); !opened)
      log::warn(log::target::framework, "cannot open {}: {}", address, opened.error());
    opener = nullptr;  // what the opener holds goes before the thread counts as done
    done->store(true);
  });
  if (!opening) {
    log::warn(log::target::framework, "cannot open {}: {}", address, opening.error());
    return;
  }
  std::lock_guard lock(openers_mutex_);
  openers_.push_back({std::move(*opening), std::move(done)});
}

// Joins the opener threads (only those done with `finished_only`), outside the lock: a
// join may wait for a desktop that is slow to answer.
void App::join_openers(bool finished_only) const {
  std::vector<Opening> ending;
  {
    std::lock_guard lock(openers_mutex_);
    auto first = std::stable_partition(openers_.begin(), openers_.end(), [finished_only](const Opening& o) {
      return finished_only && !o.done->load();
    });
    std::move(first, openers_.end(), std::back_inserter(ending));
    openers_.erase(first, openers_.end());
  }
  for (auto& opening : ending) opening.thread.join();
}

std::expected<Window, std::string> App::build_window(const WindowConfig& config) {
  // Off the UI thread the window is built there, or not at all once the wait ran out.
  auto created = loop_.call<std::expected<void, std::string>>([this, config] { return create_window_now(config); },
                                                                kUiWait);
  if (!created) return std::unexpected(std::string(kNoUiAnswer));
  if (!*created) return std::unexpected(created->error());
  return Window(*this, config.label);
}

std::expected<void, std::string> App::create_window_now(const WindowConfig& config) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(config.label))
      return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  if (auto created = host_.create_window(config); !created) return created;
  WindowState state{.config = config};
  state.visible = config.visible;
  state.focused = config.visible && config.focus;
  state.always_on_top = config.always_on_top;
  state.skip_taskbar = config.skip_taskbar;
  state.content_protected = config.content_protected;
  state.x = config.x;
  state.y = config.y;
  state.width = config.width;
  state.height = config.height;
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(config.label, std::move(state));
  return {};
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_.contains(label)) return std::nullopt;
  return Window(*this, label);
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

std::optional<WindowState> App::window_state(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> App::apply_request(const std::string& label, const WindowRequest& request) {
  {
    std::lock_guard lock(windows_mutex_);
    if (!windows_.contains(label)) return std::unexpected(missing_window(label));
  }
  if (auto applied = host_.apply(label, request); !applied) return applied;
  if (std::holds_alternative<request::Destroy>(request)) {
    {
      std::lock_guard lock(windows_mutex_);
      windows_.erase(label);
    }
    // Handlers see the destruction in a fresh turn, never inside the call that caused it.
    loop_.post([this, label] { window_destroyed(label); });
    return {};
  }
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) record_request(it->second, request);
  return {};
}

void App::record_request(WindowState& s, const WindowRequest& request) {
  std::visit(
      [&s]<class R>(const R& r) {
        if constexpr (std::is_same_v<R, request::Show>) {
          s.visible = true;
        } else if constexpr (std::is_same_v<R, request::Hide>) {
          s.visible = false;
          s.focused = false;
        } else if constexpr (std::is_same_v<R, request::SetFocus>) {
          s.focused = true;
        } else if constexpr (std::is_same_v<R, request::Minimize>) {
          s.minimized = true;
          s.focused = false;
        } else if constexpr (std::is_same_v<R, request::Unminimize>) {
          s.minimized = false;
        } else if constexpr (std::is_same_v<R, request::ToggleMaximize>) {
          s.maximized = !s.maximized;
        } else if constexpr (std::is_same_v<R, request::SetPosition>) {
          s.x = r.x;
          s.y = r.y;
        } else if constexpr (std::is_same_v<R, request::SetSize>) {
          s.width = r.width;
          s.height = r.height;
        } else if constexpr (std::is_same_v<R, request::SetAlwaysOnTop>) {
          s.always_on_top = r.on;
        } else if constexpr (std::is_same_v<R, request::SetIgnoreCursorEvents>) {
          s.ignore_cursor_events = r.on;
        } else if constexpr (std::is_same_v<R, request::SetSkipTaskbar>) {
          s.skip_taskbar = r.on;
        } else if constexpr (std::is_same_v<R, request::SetContentProtected>) {
          s.content_protected = r.on;
        }
      },
      request);
  if (s.focused) {
    for (auto& [label, other] : windows_)
      if (&other != &s) other.focused = false;
  }
}

void App::window_destroyed(const std::string& label) {
  if (window_event_) window_event_(*this, WindowEvent{label, WindowEventKind::Destroyed});
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    none_left = windows_.empty();
  }
  if (none_left) exit(0);
}

void App::host_window_state(const std::string& label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

void App::user_close(const std::string& label) {
  if (!loop_.is_ui_thread()) {
    loop_.post([this, label] { user_close(label); });
    return;
  }
  if (!window_state(label)) return;
  loop_.post([this, label] {
    if (window_event_) window_event_(*this, WindowEvent{label, WindowEventKind::CloseRequested});
    if (auto destroyed = apply_request(label, request::Destroy{}); !destroyed)
      log::warn(log::target::framework, "closing window `{}` failed: {}", label, destroyed.error());
  });
}

namespace {
std::string payload_text(const nlohmann::json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void App::emit(std::string event, const nlohmann::json& payload) {
  deliver_event(EmittedEvent{std::move(event), std::nullopt, payload_text(payload)});
}

void App::emit_to(std::string label, std::string event, const nlohmann::json& payload) {
  deliver_event(EmittedEvent{std::move(event), std::move(label), payload_text(payload)});
}

void App::emit_text(std::string event, JsonText payload) {
  deliver_event(EmittedEvent{std::move(event), std::nullopt, std::move(payload.text)});
}

void App::emit_text_to(std::string label, std::string event, JsonText payload) {
  deliver_event(EmittedEvent{std::move(event), std::move(label), std::move(payload.text)});
}

void App::deliver_event(EmittedEvent event) {
  // Recorded and posted under one lock: the pages get the events in the order of the
  // log, whichever threads emitted them.
  std::lock_guard lock(events_mutex_);
  events_.push_back(event);
  if (events_.size() > kMaxEventLog) events_.pop_front();
  loop_.post([this, event = std::move(event)] { host_.deliver(event); });
}

std::vector<EmittedEvent> App::emitted_events() const {
  std::lock_guard lock(events_mutex_);
  return {events_.begin(), events_.end()};
}

namespace {

// More values than a call's arguments hold but for a bulk of JSON (a body near its cap):
// freeing them takes the loop a while.
constexpr std::size_t kManyValues = 4096;

// Whether `value` holds more than kManyValues values in all; the count stops there.
bool holds_many_values(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> left = {&value};
  std::size_t seen = 0;
  while (!left.empty()) {
    const auto* next = left.back();
    left.pop_back();
    if (!next->is_structured()) continue;
    for (const auto& item : *next) {
      if (++seen > kManyValues) return true;
      left.push_back(&item);
    }
  }
  return false;
}

}  // namespace

void App::invoke(Invoke call) {
  // Arguments with many values are freed on the blocking pool, not here: a JSON body near
  // its cap holds millions, and the loop would spend most of a second on them.
  struct FreedAside {
    runtime::Runtime& runtime;
    nlohmann::json& args;
    ~FreedAside() {
      try {
        if (holds_many_values(args)) runtime.spawn_blocking([gone = std::move(args)] {});
      } catch (...) {
        // No memory to hand them over: they are freed here after all.
      }
    }
  } freed_aside{runtime_, call.args};
  // The host's callback ends here: a throwing handler answers an error and the loop
  // goes on. (An async command moves the call away; the name is kept for the log.)
  const std::string command = call.command;
  try {
    if (handle_framework_command(call)) return;
    if (invoke_ && invoke_(*this, call)) return;
    call.reply.error(fmt::format("Command {} not found", call.command));
  } catch (...) {
    answer_failure(command, call.reply, std::current_exception());
  }
}

// The page's own window: what the bridge's window object asks for.
bool App::handle_framework_command(Invoke& call) {
  static constexpr std::string_view kPrefix = "__window:";
  if (!call.command.starts_with(kPrefix)) return false;
  const std::string_view action = std::string_view(call.command).substr(kPrefix.size());
  std::expected<void, std::string> done;
  if (action == "close") {
    // Answered before the window goes, so the page's call does not end in an error.
    call.reply.ok(nullptr);
    user_close(call.window);
    return true;
  } else if (action == "minimize") {
    done = apply_request(call.window, request::Minimize{});
  } else if (action == "toggle_maximize") {
    done = apply_request(call.window, request::ToggleMaximize{});
  } else if (action == "hide") {
    done = apply_request(call.window, request::Hide{});
  } else if (action == "show") {
    done = apply_request(call.window, request::Show{});
  } else if (action == "start_dragging") {
    done = apply_request(call.window, request::StartDragging{});
  } else if (action == "set_ignore_cursor_events") {
    const auto it = call.args.find("ignore");
    if (it == call.args.end() || !it->is_boolean()) {
      call.reply.error(fmt::format("invalid args `ignore` for command `{}`: expected a boolean", call.command));
      return true;
    }
    done = apply_request(call.window, request::SetIgnoreCursorEvents{it->get<bool>()});
  } else if (action == "set_shape") {
    auto shape = read_shape(call.args);
    if (!shape) {
      call.reply.error(fmt::format("invalid args `rects` for command `{}`: {}", call.command, shape.error()));
      return true;
    }
    done = apply_request(call.window, std::move(*shape));
  } else {
    return false;
  }
  if (done) {
    call.reply.ok(nullptr);
  } else {
    call.reply.error(done.error());
  }
  return true;
}

// Window handle

namespace {

std::expected<void, std::string> post_or_apply(App& app, const std::string& label, WindowRequest request) {
  if (app.loop().is_ui_thread()) return app.apply_request(label, request);
  app.loop().post([&app, label, request = std::move(request)] {
    if (auto done = app.apply_request(label, request); !done)
      log::debug(log::target::framework, "window request {} failed: {}", request_name(request), done.error());
  });
  return {};
}

}  // namespace

std::expected<void, std::string> Window::request(WindowRequest r) const { return post_or_apply(*app_, label_, std::move(r)); }
std::expected<void, std::string> Window::show() const { return request(request::Show{}); }
std::expected<void, std::string> Window::hide() const { return request(request::Hide{}); }
std::expected<void, std::string> Window::set_focus() const { return request(request::SetFocus{}); }
std::expected<void, std::string> Window::unminimize() const { return request(request::Unminimize{}); }
std::expected<void, std::string> Window::destroy() const { return request(request::Destroy{}); }

std::expected<WindowState, std::string> App::query_window(const std::string& label) const {
  if (auto ok = host_.check_query(label); !ok) return std::unexpected(ok.error());
  auto state = window_state(label);
  if (!state) return std::unexpected(missing_window(label));
  return *state;
}

// Off the UI thread the query runs there, after the requests this thread posted before.
std::expected<WindowState, std::string> Window::state() const {
  auto state = app_->loop().call<std::expected<WindowState, std::string>>(
      [app = app_, label = label_] { return app->query_window(label); }, kUiWait);
  if (!state) return std::unexpected(std::string(kNoUiAnswer));
  return std::move(*state);
}

std::expected<bool, std::string> Window::is_visible() const {
  auto s = state();
  if (!s) return std::unexpected(s.error());
  return s->visible;
}

}  // namespace orvex::framework
