#pragma once
// Turns a capture target into the monitor or window to capture and the label the user
// sees for it.
#include <expected>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "replay/capture/capture_component.hpp"
#include "replay/replay_error.hpp"
#include "settings/replay_config.hpp"

namespace orvex::replay::capture {

// The window the active-game follower chose, with its game's name.
struct PreferredWindow {
  platform::WindowHandle window{};
  std::string name;
};

struct ResolvedTarget {
  CaptureItemSource item;
  std::string label;
  // The game window an active-game target bound; none for every other target and for an
  // active-game target still waiting for a game.
  std::optional<platform::WindowHandle> bound_window;
};

// Fails with TargetNotFound when the monitor or window is not there. An active-game target
// never fails for want of a game: it captures the primary monitor and waits.
std::expected<ResolvedTarget, ReplayError> resolve_capture_target(const settings::CaptureTarget& target,
                                                                  const std::optional<PreferredWindow>& preferred);

}  // namespace orvex::replay::capture
