#pragma once
// The overlay on the test host: timers driven by a manual clock, an engine stand-in that
// counts its starts, a Discord manager without a worker, and a virtual desktop made by the
// test. The test's thread is the UI thread; ticks and timers run on it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "discord/discord_rig.hpp"
#include "overlay/controller.hpp"
#include "overlay/watcher.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "runtime/clock.hpp"
#include "support/app_rig.hpp"

namespace orvex::test {

// Timers that fire when the test moves the clock, in deadline order.
class ManualTimers final : public overlay::Timers {
 public:
  void after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex_);
    pending_.push_back({clock.now() + delay, next_++, std::move(fn)});
  }
  // Moves the clock by `by`, running every timer that falls due on the way (also those the
  // callbacks add).
  void advance(std::chrono::milliseconds by) {
    const auto until = clock.now() + by;
    while (auto due = take_due(until)) {
      clock.advance(due->at - clock.now());
      due->fn();
    }
    clock.advance(until - clock.now());
  }
  // Drops every pending timer, as a runtime does when it shuts down (a pending callback
  // holds the overlay, which holds these timers).
  void drop_pending() {
    std::vector<Pending> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(pending_);
    }
  }
  runtime::ManualClock clock;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point at;
    std::uint64_t order;
    std::move_only_function<void()> fn;
  };
  std::optional<Pending> take_due(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mutex_);
    auto first = std::ranges::min_element(pending_, [](const Pending& a, const Pending& b) {
      return std::tie(a.at, a.order) < std::tie(b.at, b.order);
    });
    if (first == pending_.end() || first->at > until) return std::nullopt;
    Pending due = std::move(*first);
    pending_.erase(first);
    return due;
  }
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::uint64_t next_ = 0;
};

// The engine as the overlay sees it; a start succeeds unless `arm_error` is set.
class FakeEngine final : public overlay::EngineLink {
 public:
  bool running() override { return is_running; }
  nlohmann::ordered_json status() override { return {{"running", is_running}}; }
  nlohmann::ordered_json hotkeys() override { return {{"toggle_overlay", "Alt+F9"}}; }
  settings::CaptureTarget capture_target() override { return target; }
  std::expected<void, std::string> arm_with_clip_profile() override {
    ++arms;
    if (arm_error) return std::unexpected(*arm_error);
    is_running = true;
    return {};
  }
  bool is_running = false;
  int arms = 0;
  std::optional<std::string> arm_error;
  settings::CaptureTarget target = settings::PrimaryMonitor{};
};

// The desktop helpers of the capture tests, outside a fixture of theirs.
struct Desktops : DesktopTest {
  using DesktopTest::use_desktop;
};

struct OverlayFixture : AppFixture {
  TempDir folder{"orvex-discord"};
  QueueRig discord{link_options(folder.path)};
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  overlay::OverlayPtr overlay = overlay::new_overlay_controller(discord.manager, engine, timers);

  void SetUp() override {
    make_app();
    ASSERT_TRUE(app->start());
    app->manage(overlay);
  }
  void TearDown() override {
    timers->drop_pending();
    platform::sim::desktop().reset(platform::sim::default_desktop());
    platform::sim::clear_failures();
  }
  static std::vector<platform::WindowHandle> use_desktop(const nlohmann::json& file) {
    return Desktops::use_desktop(file);
  }

  // The payloads of the events named `name`, in order.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->emitted_events())
      if (e.event == name) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  bool overlay_shown() const {
    auto state = app->window_state("overlay");
    return state && state->visible;
  }
};

}  // namespace orvex::test
