#pragma once
// An App on the test host with its own UI loop and runtime, for in-process tests of the
// framework and the application. The test's thread is the UI thread: it turns the loop
// itself (run_until_idle, or call() while it waits for an answer).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/test/test_host.hpp"
#include "runtime/runtime.hpp"

namespace orvex::test {

class AppRig {
 public:
  explicit AppRig(std::size_t workers = 2);
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;
  // Stops the runtime before the App goes: tasks the App spawned (the active-game
  // follower never ends by itself) hold it and must not run on after it.
  ~AppRig();

  // Declared in this order so the App goes first, then the runtime, host and loop.
  framework::UiLoop loop;
  framework::test::TestHost host;
  runtime::Runtime rt;
  std::optional<framework::App> app;

  // A new App on this rig (replacing any earlier one); not started.
  framework::App& make_app(framework::Context context = {});

  // Calls a command as a page of `window` would and turns the loop until it is answered
  // (bounded: an unanswered call fails the test and answers "no answer").
  framework::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                         std::string window = "main");

  // The error text of an answer, or "(not an error)"; the JSON value of an answer.
  static std::string error_of(const framework::Answer& answer);
  static nlohmann::json value_of(const framework::Answer& answer);
};

// The rig as a GoogleTest fixture.
struct AppFixture : ::testing::Test, AppRig {
  explicit AppFixture(std::size_t workers = 2) : AppRig(workers) {}
};

}  // namespace orvex::test
