/*
 * Calls go through a command table in a running app, and the tests check which answer each one
 * gets: a value, raw bytes or an error text. Most tests build a small table of their own, start
 * the app with it and then call by name. Where order or concurrency matters, replies go to a
 * shared log under a mutex instead of straight back to the test. Arguments are resolved before a
 * body runs, so a bad one answers an error and the body has no effect.
 */
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>

#include "app/app_commands.hpp"
#include "app/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace orvex::app {
namespace {

using framework::Answer;
using framework::ErrorAnswer;

struct Engine {
  int saves = 0;
};

// Answers arrive from the UI thread or from workers; the log keeps their order.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Answer>> log;

  // The reply captures this object by address, so the log must outlive every reply handed out.
  framework::Reply reply_for(std::string name) {
    return framework::Reply([this, name](Answer a) {
      std::lock_guard lock(mutex);
      log.emplace_back(name, std::move(a));
      changed.notify_all();
    });
  }
  // Answers that came before the wait count as well, since the size is tested first. False means
  // that five seconds passed with fewer than `count`.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return log.size() >= count; });
  }
};

struct Dispatch : test::AppFixture {
  Dispatch() : AppFixture(4) {}
  Answers answers;

  // The handler holds a reference to the table, so a table local to a test must live as long as
  // calls can still arrive.
  void start(const CommandTable& table) {
    make_app();
    app->on_invoke([&table](App& a, Invoke& call) { return table.dispatch(a, call); });
    ASSERT_TRUE(app->start());
  }
  // Does not wait for the answer, which lands in the log under the command's name.
  void invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    app->invoke(Invoke{name, std::move(args), "main", answers.reply_for(name)});
  }
};

TEST_F(Dispatch, ArgumentErrorsAnswerTheInvalidArgsTextAndTheBodyDoesNotRun) {
  start(command_table());
  // Starts as true so that a refused call that still wrote false would show below.
  CLIP_SOUND_ENABLED = true;
  // The string "true" is not converted to a boolean.
  EXPECT_EQ(error_of(call("set_clip_sound_enabled", {{"enabled", "true"}})),
            "invalid args `enabled` for command `set_clip_sound_enabled`: invalid type: string \"true\", expected a "
            "boolean");
  EXPECT_EQ(error_of(call("set_clip_sound_enabled")),
            "invalid args `enabled` for command `set_clip_sound_enabled`: command set_clip_sound_enabled missing "
            "required key enabled");
  EXPECT_TRUE(CLIP_SOUND_ENABLED);
  // A command with no result answers JSON null.
  EXPECT_EQ(std::get<nlohmann::json>(call("set_clip_sound_enabled", {{"enabled", false}})), nullptr);
  EXPECT_EQ(std::get<nlohmann::json>(call("get_clip_sound_enabled")), false);
  EXPECT_EQ(std::get<nlohmann::json>(call("updater_get_version")), "0.2.1");
  // The flag is global to the process, so it is put back for the tests that follow.
  CLIP_SOUND_ENABLED = true;
}

TEST_F(Dispatch, NamesMatchExactly) {
  start(command_table());
  // Wrong case, dashes for underscores, a space at either end and a mere prefix each miss.
  for (const std::string name : {"Get_clip_sound_enabled", "get-clip-sound-enabled", "get_clip_sound_enabled ",
                                 " get_clip_sound_enabled", "get_clip_sound"}) {
    EXPECT_EQ(error_of(call(name)), "Command " + name + " not found");
  }
}

TEST_F(Dispatch, ParametersAreTakenInOrderAndTheFirstFailureAnswers) {
  bool ran = false;
  CommandTable table({on_ui_thread(
      "save", [&](App*, std::shared_ptr<Engine>, std::optional<std::uint32_t>) { ran = true; }, AppHandle{},
      Managed<Engine>{"state"}, OptArg<std::uint32_t>{"durationSecs"})});
  start(table);
  // Both parameters are bad here: no Engine is managed and "x" is no number. The state is listed
  // first, so its error answers.
  EXPECT_EQ(error_of(call("save", {{"durationSecs", "x"}})),
            "state not managed for field `state` on command `save`. You must call `.manage()` before using this "
            "command");
  app->manage(std::make_shared<Engine>());
  // With the Engine in place the second parameter is reached, and -1 does not fit an unsigned
  // type.
  EXPECT_EQ(error_of(call("save", {{"durationSecs", -1}})),
            "invalid args `durationSecs` for command `save`: invalid value: integer `-1`, expected u32");
  EXPECT_FALSE(ran);
  // A null and an absent key both leave the optional empty, so the body runs.
  EXPECT_EQ(std::get<nlohmann::json>(call("save", {{"durationSecs", nullptr}})), nullptr);
  EXPECT_EQ(std::get<nlohmann::json>(call("save")), nullptr);
  EXPECT_TRUE(ran);
}

TEST_F(Dispatch, ASlowAsyncCommandDoesNotDelayUiThreadCommands) {
  // Holds the upload body on its worker until the test has seen the other answer.
  std::latch release(1);
  CommandTable table({
      on_async("upload", [&](std::string path) {
        release.wait();
        return path;
      }, Arg<std::string>{"path"}),
      on_ui_thread("status", [] { return nlohmann::json{{"running", false}}; }),
  });
  start(table);
  invoke("upload", {{"path", "/clips/a.mp4"}});
  invoke("status");
  // If the status call had to queue behind the blocked upload, no answer would come and this wait
  // would time out.
  ASSERT_TRUE(answers.wait_for(1));
  {
    // The lock ends with this block: the upload's reply and the next wait both need the mutex.
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.log[0].first, "status");
  }
  release.count_down();
  ASSERT_TRUE(answers.wait_for(2));
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.log[1].first, "upload");
  EXPECT_EQ(std::get<nlohmann::json>(answers.log[1].second), "/clips/a.mp4");
}

TEST_F(Dispatch, AsyncBodiesAnswerValuesErrorsBytesAndFailures) {
  CommandTable table({
      on_async("fails", []() -> std::expected<std::string, std::string> { return std::unexpected("Unsupported URL scheme"); }),
      on_async("bytes", [] { return framework::Bytes{1, 2, 3}; }),
      on_async("throws", []() -> int { throw std::runtime_error("boom"); }),
      on_async("coroutine", [](App* app) -> runtime::Task<int> {
        // The body suspends while the pool computes 42, and the answer is sent when it resumes.
        co_return co_await app->runtime().blocking([] { return 41 + 1; });
      }, AppHandle{}),
      on_async("bad_args", [](bool) {}, Arg<bool>{"on"}),
  });
  start(table);
  EXPECT_EQ(error_of(call("fails")), "Unsupported URL scheme");
  EXPECT_EQ(std::get<framework::Bytes>(call("bytes")), (framework::Bytes{1, 2, 3}));
  // An exception in an async body becomes an error answer, worded differently from one on the UI
  // thread.
  EXPECT_EQ(error_of(call("throws")), "task panicked: boom");
  EXPECT_EQ(std::get<nlohmann::json>(call("coroutine")), 42);
  EXPECT_EQ(error_of(call("bad_args", {{"on", 1}})),
            "invalid args `on` for command `bad_args`: invalid type: integer `1`, expected a boolean");
}

TEST_F(Dispatch, AThrowingUiThreadCommandAnswersAnErrorAndTheNextCallSucceeds) {
  int calls = 0;
  CommandTable table({
      on_ui_thread("explode", []() -> int { throw std::runtime_error("boom"); }),
      on_ui_thread("count", [&] { return ++calls; }),
  });
  start(table);
  // Straight to the table, as any caller of the dispatcher reaches it.
  Invoke explode{"explode", nlohmann::json::object(), "main", answers.reply_for("explode")};
  // Dispatch returns true although the body throws, because the exception is turned into the
  // answer.
  EXPECT_TRUE(table.dispatch(*app, explode));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(error_of(answers.log[0].second), "command explode failed: boom");
  // The count starts at 1, so the app still serves calls after the failure.
  EXPECT_EQ(value_of(call("count")), 1);
}

}  // namespace
}  // namespace orvex::app
