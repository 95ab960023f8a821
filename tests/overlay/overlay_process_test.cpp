// The overlay in the real binary on the built-in desktop, whose game is in front: the
// watcher builds the overlay window, arms the replay buffer with the clip profile and
// shows the toast.
#include <gtest/gtest.h>

#include <chrono>

#include "process/harness.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(OverlayProcess, TheGameInFrontArmsTheBufferAndGetsItsToast) {
  AppProcess app({.args = {"--skip-update"}});
  ASSERT_TRUE(app.wait_windows([](const json& windows) {
    for (const auto& w : windows)
      if (w.value("label", "") == "overlay" && w.value("visible", false)) return true;
    return false;
  }));
  ASSERT_TRUE(eventually(
      [&] {
        const auto status = json::parse(app.invoke("get_replay_status").body, nullptr, false);
        return status.is_object() && status.value("running", false);
      },
      20s, 100ms))
      << app.out();
  const auto events = json::parse(app.get("/test/events").body, nullptr, false);
  bool toast = false;
  for (const auto& e : events)
    if (e.value("event", "") == "overlay-state" && e["payload"]["detected_game"] == "Counter-Strike 2" &&
        e["payload"]["interactive"] == false)
      toast = true;
  EXPECT_TRUE(toast) << events.dump();
  EXPECT_NE(app.out().find("In-game overlay window initialized (capture-excluded, non-activating)"), std::string::npos);
  EXPECT_EQ(json::parse(app.invoke("dismiss_overlay").body), nullptr);
}

}  // namespace
}  // namespace orvex::test
