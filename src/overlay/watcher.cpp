/*
 * Runs as a chain of one-shot timers: bootstrap once, then ticks that each schedule the next. A
 * tick runs detection only when the front window is new or an undecided one has changed, and a
 * game from a new process goes on to be announced. The callbacks keep the watcher and timers
 * alive, but the watcher holds the controller weakly, so the chain ends when the controller is
 * gone.
 */
#include "overlay/watcher.hpp"

#include "overlay/detection.hpp"
#include "overlay/placement.hpp"
#include "replay/app_link.hpp"
#include "replay/engine/lifecycle.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::overlay {

namespace p = orvex::platform;

namespace {

// The overlay's window on the desktop: a hidden, topmost pop-up of this process.
p::WindowHandle create_native_window() {
  const p::Rect rect{0, 0, static_cast<std::int32_t>(kOverlayWidth), static_cast<std::int32_t>(kOverlayHeight)};
  auto native = p::create_window(p::WS_EX_TOPMOST, "OrvexOverlay", u"Orvex Overlay", p::WS_POPUP, rect);
  return native.value_or(p::kNullWindow);
}

void schedule_tick(const std::shared_ptr<OverlayWatcher>& watcher, const std::shared_ptr<Timers>& timers) {
  timers->after(kTickPeriod, [watcher, timers] {
    // A failing tick is logged; the watcher keeps looking.
    try {
      // Returning here skips the rescheduling below, which ends the chain. An exception instead
      // falls through to it.
      if (!watcher->tick()) return;
    } catch (...) {
      log::error(log::target::overlay, "Overlay watcher tick failed: {}",
                 runtime::detail::exception_text(std::current_exception()));
    }
    schedule_tick(watcher, timers);
  });
}

}  // namespace

framework::WindowConfig overlay_window_config() {
  framework::WindowConfig config;
  config.label = std::string(kOverlayLabel);
  config.page = "overlay.html";
  config.title = "Orvex Overlay";
  config.width = kOverlayWidth;
  config.height = kOverlayHeight;
  config.resizable = false;
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.focus = false;
  config.skip_taskbar = true;
  config.shadow = false;
  return config;
}

bool OverlayWatcher::bootstrap() {
  auto overlay = overlay_.lock();
  if (!overlay) return false;
  if (!app_.get_window(std::string(kOverlayLabel))) {
    auto built = app_.build_window(overlay_window_config());
    if (built) {
      const auto native = create_native_window();
      overlay->native.set(native);
      apply_overlay_window_styles(native);
      (void)built->request(framework::request::SetIgnoreCursorEvents{true});
      set_native_click_through(native, true);
      log::info(log::target::overlay, "In-game overlay window initialized (capture-excluded, non-activating)");
    } else {
      log::error(log::target::overlay, "Failed to build overlay window: {}", built.error());
    }
  }
  // Must be set before the first tick, since examine uses it to pass over this process's own
  // windows. A failed window build still gets here, so watching starts regardless.
  own_pid_ = p::current_process_id();
  last_foreground_ = p::kNullWindow;
  last_game_pid_ = 0;
  return true;
}

OverlayWatcher::Look OverlayWatcher::look_of(p::WindowHandle window) {
  // An unreadable rectangle becomes an empty one, so two looks can still be compared.
  return Look{p::window_text(window), p::window_rect(window).value_or(p::Rect{})};
}

// A new front window is examined once; the same one again only while it is no game yet and
// has changed since (a title arrived, it went full screen).
bool OverlayWatcher::should_examine(p::WindowHandle front) {
  if (front != last_foreground_) {
    last_foreground_ = front;
    unresolved_.reset();
    return true;
  }
  // Holds a value only after detection said no. A recognized game, or a window skipped for its
  // process id, is therefore not examined again until another window comes to the front.
  return unresolved_ && look_of(front) != *unresolved_;
}

bool OverlayWatcher::tick() {
  auto overlay = overlay_.lock();
  if (!overlay) return false;
  const auto config = overlay->config.get();
  // Answers true so that ticks go on and a later enabling takes effect. The last front window is
  // left as it was, so a switch made while disabled is noticed afterwards.
  if (!config.enabled) return true;
  const auto front = p::foreground_window();
  if (front != p::kNullWindow && should_examine(front)) examine(overlay, front, config.auto_arm_buffer);
  return true;
}

void OverlayWatcher::examine(const OverlayPtr& overlay, p::WindowHandle front, bool auto_arm) {
  const auto pid = p::window_process_id(front);
  // Leaves before last_game_pid_ is touched: going from a game to this program's window and back
  // does not announce the game again.
  if (pid == 0 || pid == own_pid_) return;
  // Taken before detection, so a title or size that changes while detection runs differs from the
  // stored look and causes another examination.
  const auto look = look_of(front);
  const auto game = detect_game(front, pid, overlay->engine->capture_target());
  if (!game) {
    // Forgetting the game makes a return to it count as new: process 40, then a browser, then 40
    // again announces twice.
    last_game_pid_ = 0;
    unresolved_ = look;
    return;
  }
  unresolved_.reset();
  // Another window of the same game process is not announced again.
  if (pid == last_game_pid_) return;
  last_game_pid_ = pid;
  announce(overlay, front, *game, auto_arm);
}

void OverlayWatcher::announce(const OverlayPtr& overlay, p::WindowHandle front, const std::string& game,
                              bool auto_arm) {
  // Arming waits for the engine's start to finish, so the presence and the toast follow its
  // outcome, even a failed one.
  if (auto_arm && !overlay->engine->running()) arm_buffer(*overlay);
  discord::set_presence_game(*overlay->discord, game);
  show_overlay(overlay, app_, front, game, false);
}

// A failed start is reported, not covered by the toast that follows.
void OverlayWatcher::arm_buffer(OverlayController& overlay) {
  auto armed = overlay.engine->arm_with_clip_profile();
  if (armed) return;
  log::error(log::target::overlay, "Auto-arm of the replay buffer failed: {}", armed.error());
  replay::emit_replay_error(replay::engine_context(app_), armed.error());
}

void run_overlay_watcher(framework::App& app, OverlayPtr overlay) {
  auto timers = overlay->timers;
  auto watcher = std::make_shared<OverlayWatcher>(app, overlay);
  timers->after(kBootstrapDelay, [watcher, timers] {
    if (watcher->bootstrap()) schedule_tick(watcher, timers);
  });
}

}  // namespace orvex::overlay
