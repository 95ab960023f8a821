#pragma once
// The game watcher: builds the window "overlay" shortly after start, then looks at the
// front window every 450 ms. When the user brings a game to the front it arms the replay
// buffer (when the settings ask for it), tells the Discord presence the game, and shows
// the overlay as a toast over it.
//
// Threads: the watcher's state is its own; ticks run one after another on the overlay's
// timers (the next one 450 ms after the previous ended), never on the UI thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "overlay/controller.hpp"
#include "platform/windows.hpp"

namespace orvex::overlay {

inline constexpr std::chrono::milliseconds kBootstrapDelay{250};
inline constexpr std::chrono::milliseconds kTickPeriod{450};

// The window "overlay": 348 x 456, hidden, transparent, undecorated, on top, never taking
// the focus, not in the task bar.
framework::WindowConfig overlay_window_config();

class OverlayWatcher {
 public:
  OverlayWatcher(framework::App& app, const OverlayPtr& overlay) : app_(app), overlay_(overlay) {}

  // Builds the overlay window (unless it exists) and reads this process's id. False once
  // the application let go of the controller: the watcher then ends.
  bool bootstrap();
  // One look at the front window; false once the controller is gone.
  bool tick();

 private:
  // What can turn a front window into a game while it stays in front.
  struct Look {
    std::u16string title;
    platform::Rect rect;
    bool operator==(const Look&) const = default;
  };
  static Look look_of(platform::WindowHandle window);
  bool should_examine(platform::WindowHandle front);
  void examine(const OverlayPtr& overlay, platform::WindowHandle front, bool auto_arm);
  void announce(const OverlayPtr& overlay, platform::WindowHandle front, const std::string& game, bool auto_arm);
  void arm_buffer(OverlayController& overlay);

  framework::App& app_;
  std::weak_ptr<OverlayController> overlay_;
  platform::WindowHandle last_foreground_ = platform::kNullWindow;
  std::uint32_t own_pid_ = 0;
  std::uint32_t last_game_pid_ = 0;
  // The front window was examined and is no game (yet): how it looked then.
  std::optional<Look> unresolved_;
};

// Starts the watcher on the overlay's timers; it runs for the rest of the process.
void run_overlay_watcher(framework::App& app, OverlayPtr overlay);

}  // namespace orvex::overlay
