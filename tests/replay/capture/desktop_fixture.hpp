#pragma once
// A virtual desktop made by the test, put back to the built-in one afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/windows.hpp"

namespace orvex::test {

class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::sim::desktop().reset(platform::sim::default_desktop());
    platform::sim::clear_failures();
  }

  // Replaces the desktop; gives the windows' handles in the file's order.
  static std::vector<platform::WindowHandle> use_desktop(const nlohmann::json& file) {
    auto state = platform::sim::desktop_from_json(file);
    EXPECT_TRUE(state) << (state ? "" : state.error());
    if (!state) return {};
    std::vector<platform::WindowHandle> handles;
    for (const auto& w : state->windows) handles.push_back(w.handle);
    platform::sim::desktop().reset(std::move(*state));
    return handles;
  }
};

inline nlohmann::json rect(int x, int y, int width, int height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

}  // namespace orvex::test
