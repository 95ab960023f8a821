/*
 * Drives an App through a host that records the calls it gets and can be told to fail the next
 * one, so the tests need no real desktop. Application's make() builds the App and hooks up its
 * window events; start() then creates the configured windows. The UI loop turns on the test's own
 * thread, so work posted from another thread stands still until run_until_idle() is called.
 * Several tests rely on that: they look at the state before and after turning the loop, or let a
 * wait run out by not turning it.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/thread.hpp"
#include "support/app_rig.hpp"

namespace orvex::framework {
namespace {

WindowConfig window(std::string label, bool visible) {
  WindowConfig c;
  c.label = std::move(label);
  c.page = "index.html";
  c.visible = visible;
  return c;
}

struct Application : orvex::test::AppFixture {
  std::vector<std::string> events;

  // Has to come before a test touches `app`, which make_app() sets up. The event handler is
  // registered here, ahead of start(), so events from the first window on are recorded.
  void make(std::vector<WindowConfig> windows) {
    Context ctx;
    ctx.config.windows = std::move(windows);
    make_app(std::move(ctx));
    app->on_window_event([this](App&, const WindowEvent& e) {
      // A kind other than Destroyed is written down as close-requested.
      events.push_back((e.kind == WindowEventKind::Destroyed ? "destroyed " : "close-requested ") + e.label);
    });
  }
};

TEST_F(Application, StartCreatesTheConfiguredWindowsBeforeSetup) {
  make({window("main", false)});
  std::vector<std::string> at_setup;
  // Registered before start(), which runs it. Had setup run before the windows were created, the
  // list would be empty instead of holding "main".
  app->on_setup([&](App& a) { at_setup = a.window_labels(); });
  ASSERT_TRUE(app->start());
  EXPECT_TRUE(host.attached);
  EXPECT_EQ(at_setup, std::vector<std::string>{"main"});
  auto main = app->get_window("main");
  ASSERT_TRUE(main);
  // Comparing with false asks for a successful answer that holds false; an error would compare
  // unequal. EXPECT_FALSE on the same result would instead ask for an error.
  EXPECT_EQ(main->is_visible(), false);
}

TEST_F(Application, AFailedCreateLeavesNoWindowAndDuplicatesAreRefused) {
  make({});
  ASSERT_TRUE(app->start());
  // The failure is used up by one call: the second build of the same label goes through.
  host.fail_next("create", "overlay", "no display");
  auto failed = app->build_window(window("overlay", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
  EXPECT_FALSE(app->get_window("overlay"));
  // The failed attempt must not keep the label taken, or this build would be refused as a
  // duplicate, as the one after it is.
  ASSERT_TRUE(app->build_window(window("overlay", true)));
  EXPECT_FALSE(app->build_window(window("overlay", true)));
}

TEST_F(Application, BuildWindowFromAnotherThreadWaitsForTheUiThread) {
  make({});
  ASSERT_TRUE(app->start());
  std::optional<std::expected<Window, std::string>> built;
  std::atomic<bool> done{false};
  // build_window blocks the worker until the UI loop has run the creation, so this thread has to
  // keep turning the loop. Joining first would leave both waiting until the worker's wait runs
  // out.
  std::thread worker([&] {
    built = app->build_window(window("overlay", false));
    done = true;
  });
  while (!done) loop.run_until_idle();
  worker.join();
  ASSERT_TRUE(*built);
  EXPECT_TRUE(app->get_window("overlay"));
}

TEST_F(Application, ABuildThatReportedNoAnswerNeverCreatesTheWindowLater) {
  make({});
  ASSERT_TRUE(app->start());
  // The UI loop is not turned while the worker waits, so the wait runs out.
  std::optional<std::expected<Window, std::string>> built;
  std::thread([&] { built = app->build_window(window("overlay", true)); }).join();
  ASSERT_FALSE(*built);
  // If the creation request were still live in the queue, it would run here, after the caller had
  // already been told it failed. No window and no host call at all, not even a "create overlay",
  // shows that it was given up.
  loop.run_until_idle();
  EXPECT_FALSE(app->get_window("overlay"));
  EXPECT_EQ(host.calls, std::vector<std::string>{});
}

TEST_F(Application, DestroyReportsTheEventInALaterTurnAndTheLastWindowEndsTheApp) {
  make({window("main", true), window("updater", true)});
  ASSERT_TRUE(app->start());
  ASSERT_TRUE(app->get_window("updater")->destroy());
  EXPECT_TRUE(events.empty());  // not inside the call that caused it
  // The window leaves the App's list at once; just its event waits for a later turn.
  EXPECT_FALSE(app->get_window("updater"));
  loop.run_until_idle();
  EXPECT_EQ(events, std::vector<std::string>{"destroyed updater"});
  // "main" is still open, so no exit code is set. This tests for the absence of a code, since a
  // code of 0 would count as present.
  EXPECT_FALSE(loop.exit_code());
  // A user's close is reported as close-requested first and then, as nothing here stops it, as
  // destroyed. The destroy() call above gave the destroyed event alone.
  app->user_close("main");
  loop.run_until_idle();
  EXPECT_EQ(events, (std::vector<std::string>{"destroyed updater", "close-requested main", "destroyed main"}));
  EXPECT_EQ(loop.exit_code(), 0);
  EXPECT_EQ(host.exit_codes, std::vector<int>{0});
}

TEST_F(Application, WindowRequestsUpdateStateAndHostFailuresAreReported) {
  make({window("main", false)});
  ASSERT_TRUE(app->start());
  auto main = *app->get_window("main");
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_focus());
  EXPECT_EQ(main.is_visible(), true);
  // state() asks the host as is_visible() does, which accounts for the second "query main" in the
  // call list below.
  EXPECT_TRUE(main.state()->focused);
  host.fail_next("hide", "main", "refused");
  EXPECT_EQ(main.hide().error(), "refused");
  // A refused hide leaves the window visible; the state must not change ahead of the host's
  // answer.
  EXPECT_EQ(main.is_visible(), true);
  host.fail_next("query", "main", "gone");
  // Expects an error, not a hidden window: the result converts to false when it holds no value.
  EXPECT_FALSE(main.is_visible());
  // Calls made to fail are listed too. After set_focus come the queries of is_visible() and
  // state(), the refused hide, then two more is_visible() queries, the last one failing.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"create main", "show main", "set_focus main", "query main",
                                                  "query main", "hide main", "query main", "query main"}));
}

TEST_F(Application, RequestsFromOtherThreadsArePosted) {
  make({window("main", false)});
  ASSERT_TRUE(app->start());
  auto main = *app->get_window("main");
  // Off the UI thread show() reports success as soon as the request is posted, so success here
  // does not mean the window is shown yet.
  std::thread([&] { EXPECT_TRUE(main.show()); }).join();
  EXPECT_EQ(app->window_state("main")->visible, false);
  loop.run_until_idle();
  EXPECT_EQ(app->window_state("main")->visible, true);
}

// Runs `work` on a worker thread while the test's thread turns the UI loop.
template <class F>
void on_worker(UiLoop& loop, F work) {
  // Needed for work that waits for an answer from the UI thread: a plain join would leave the loop
  // standing. The flag is atomic because one thread sets it while the other polls it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) loop.run_until_idle();
  worker.join();
}

TEST_F(Application, AQueryFromAnotherThreadSeesTheRequestsItPostedBefore) {
  make({window("main", false)});
  ASSERT_TRUE(app->start());
  auto main = *app->get_window("main");
  // Starts as false so that the true expected below can only come from the worker's query. The
  // query is queued behind the show posted just before it, and so sees its effect.
  std::expected<bool, std::string> visible = false;
  on_worker(loop, [&] {
    EXPECT_TRUE(main.show());
    visible = main.is_visible();
  });
  EXPECT_EQ(visible, true);
  // The host's own check runs on the UI thread too.
  host.fail_next("query", "main", "gone");
  on_worker(loop, [&] { visible = main.is_visible(); });
  EXPECT_EQ(visible, std::unexpected(std::string("gone")));
}

TEST_F(Application, AQueryFromAnotherThreadDoesNotHangOnAStoppedLoop) {
  make({window("main", true)});
  ASSERT_TRUE(app->start());
  // From here on the loop is stopped and this thread goes straight to join(), so a query that
  // waited without a limit for the UI thread would hang the test.
  app->exit(0);
  // Starts with a value, so the check at the end passes only if the worker stored an error.
  std::expected<bool, std::string> visible = true;
  std::thread([&] { visible = app->get_window("main")->is_visible(); }).join();
  EXPECT_FALSE(visible);
}

TEST_F(Application, AThrowingCommandHandlerAnswersAnErrorAndTheNextCallSucceeds) {
  make({window("main", true)});
  ASSERT_TRUE(app->start());
  app->on_invoke([](App&, Invoke& call) -> bool {
    // Thrown before the reply is used. The App has to catch it and answer in the handler's place,
    // with the command's name and the exception's text.
    if (call.command == "explode") throw std::runtime_error("boom");
    call.reply.ok("fine");
    return true;
  });
  EXPECT_EQ(error_of(call("explode")), "command explode failed: boom");
  EXPECT_EQ(value_of(call("calm")), "fine");
}

TEST_F(Application, UnknownCommandsAreAnsweredByTheFramework) {
  make({window("main", true)});
  ASSERT_TRUE(app->start());
  bool handler_saw = false;
  // The comma expression notes the call and returns false, which tells the App that the command
  // was not handled.
  app->on_invoke([&](App&, Invoke&) { return handler_saw = true, false; });
  // The trailing space belongs to the name: it is not trimmed, hence the two spaces before "not
  // found" in the answer.
  auto answer = call("get_replay_status ");
  EXPECT_TRUE(handler_saw);
  ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(answer));
  EXPECT_EQ(std::get<ErrorAnswer>(answer).text, "Command get_replay_status  not found");
}

TEST_F(Application, PagesActOnTheirOwnWindow) {
  make({window("main", true), window("installer", true)});
  ASSERT_TRUE(app->start());
  // The last argument is the label of the calling page's window. The command itself names no
  // window, so the label alone decides that "installer" is minimized and "main" is not.
  EXPECT_EQ(std::get<nlohmann::json>(call("__window:minimize", {}, "installer")), nullptr);
  EXPECT_TRUE(app->window_state("installer")->minimized);
  EXPECT_FALSE(app->window_state("main")->minimized);
  call("__window:toggle_maximize", {}, "main");
  EXPECT_TRUE(app->window_state("main")->maximized);
  // `ignore` is given as text where a boolean is needed, so the call is refused.
  auto bad = call("__window:set_ignore_cursor_events", {{"ignore", "yes"}}, "main");
  EXPECT_TRUE(std::holds_alternative<ErrorAnswer>(bad));
  call("__window:close", {}, "installer");
  EXPECT_FALSE(app->get_window("installer"));
  EXPECT_EQ(events.back(), "destroyed installer");
}

// A page names the boxes it paints of its window; a list the host cannot build a shape
// from is refused with the reason.
TEST_F(Application, APageNamesTheShapeOfItsWindowAndAMalformedOneIsRefused) {
  make({window("overlay", true)});
  ASSERT_TRUE(app->start());
  // Whole and fractional numbers are mixed on purpose: both pass as numbers.
  const auto box = nlohmann::json{{"x", 4}, {"y", 4.5}, {"width", 340}, {"height", 209}, {"radius", 14}};
  struct Case {
    std::string label;
    nlohmann::json args;
    std::string error;  // empty: accepted
  };
  // Works on a copy, as `with` below does, so that each malformed box differs from the accepted
  // one in a single key.
  auto without = [&](const char* key) {
    auto b = box;
    b.erase(key);
    return b;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    auto b = box;
    b[key] = std::move(value);
    return b;
  };
  const std::string prefix = "invalid args `rects` for command `__window:set_shape`: ";
  // The list of 65 is one over the limit of 64. The box given as 7 is reported for its missing
  // `x`, the first key looked for.
  const Case cases[] = {
      {"one box", {{"rects", {box}}}, ""},
      {"no box: the whole window", {{"rects", nlohmann::json::array()}}, ""},
      {"no list", nlohmann::json::object(), prefix + "expected `rects`, a list of at most 64 boxes"},
      {"not a list", {{"rects", box}}, prefix + "expected `rects`, a list of at most 64 boxes"},
      {"too many boxes", {{"rects", nlohmann::json(std::vector<nlohmann::json>(65, box))}},
       prefix + "expected `rects`, a list of at most 64 boxes"},
      {"a box without its radius", {{"rects", {without("radius")}}}, prefix + "expected a number `radius` in every box"},
      {"a box that is not an object", {{"rects", {7}}}, prefix + "expected a number `x` in every box"},
      {"a width as text", {{"rects", {with("width", "340")}}}, prefix + "expected a number `width` in every box"},
      {"a negative height", {{"rects", {with("height", -1)}}}, prefix + "a box's size and radius cannot be negative"},
  };
  for (const auto& c : cases) {
    const auto answer = call("__window:set_shape", c.args, "overlay");
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<nlohmann::json>(answer)) << c.label;
    } else {
      // ASSERT rather than EXPECT, because std::get on the next line would throw if the call had
      // been accepted.
      ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(answer)) << c.label;
      EXPECT_EQ(std::get<ErrorAnswer>(answer).text, c.error) << c.label;
    }
  }
}

TEST_F(Application, EmitsReachTheHostAndAreKeptInOrder) {
  make({window("main", true)});
  ASSERT_TRUE(app->start());
  app->emit("replay-saved", "/clips/a.mp4");
  // Joined before the next emit, which fixes the order of the three events. No window "overlay"
  // exists here, yet the event still reaches the host with that target.
  std::thread([&] { app->emit_to("overlay", "overlay-state", {{"visible", true}}); }).join();
  app->emit_text("overlay-state", JsonText{R"({"visible":false,"game":"Desktop"})"});
  loop.run_until_idle();
  ASSERT_EQ(host.delivered.size(), 3u);
  EXPECT_EQ(host.delivered[1].target, "overlay");
  auto log = app->emitted_events();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].event, "replay-saved");
  // The log keeps the payload as JSON text, so a plain string carries its quotes.
  EXPECT_EQ(log[0].payload, R"("/clips/a.mp4")");
  EXPECT_FALSE(log[0].target);
  // A written payload goes out as it is, keys in its own order.
  EXPECT_EQ(event_message(log[2]), R"({"event":"overlay-state","payload":{"visible":false,"game":"Desktop"}})");
}

TEST_F(Application, ManagedStateIsOnePerTypeAndShared) {
  make({});
  struct Engine {
    int id;
  };
  EXPECT_EQ(app->try_state<Engine>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<Engine>(Engine{1})));
  // A second object of the same type is refused and the first stays, so the id read next is 1, not
  // 2.
  EXPECT_FALSE(app->manage(std::make_shared<Engine>(Engine{2})));
  EXPECT_EQ(app->try_state<Engine>()->id, 1);
  EXPECT_EQ(app->try_state<Engine>(), app->try_state<Engine>());
}

TEST(Reply, AnswersOnceAndADroppedReplyAnswersAnError) {
  std::vector<Answer> answers;
  {
    Reply reply([&](Answer a) { answers.push_back(std::move(a)); });
    Reply moved = std::move(reply);
    // A moved-from reply has given its duty to answer away. Were it still pending, its end at the
    // closing brace would add a second answer.
    EXPECT_FALSE(reply.pending());
    moved.ok(1);
    // Ignored, since the reply was already answered with 1.
    moved.error("again");
    EXPECT_FALSE(moved.pending());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<nlohmann::json>(answers[0]), 1);
  { Reply dropped([&](Answer a) { answers.push_back(std::move(a)); }); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::get<ErrorAnswer>(answers[1]).text, Reply::kDroppedReply);
}

// The desktop may take seconds to open an address: the application's opener gets it on a
// thread of its own, and the caller does not wait for it. The App waits for that thread when
// it goes: what the opener holds is gone by then, and its refusal logged.
TEST_F(Application, AnOutsideAddressGoesToTheApplicationsOpenerOnAThreadOfItsOwn) {
  make({});
  app->open_external("https://example.com/before");  // no opener yet: nothing happens
  std::promise<void> release;
  std::promise<std::pair<std::string, std::string>> opened;
  // Held by the opener alone: it goes once the App and its opener threads are gone.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> opener_holds = held;
  // The opener owns `held` and a shared future; share() is what makes that capture copyable, as a
  // plain future can only be moved.
  app->on_open_external([&opened, held = std::move(held), waiting = release.get_future().share()](
                            const std::string& address) {
    // Blocks until `release` is set, which happens after open_external has returned. An opener run
    // on the caller's thread would therefore lock the test up here.
    waiting.wait();
    opened.set_value({address, std::string(runtime::current_thread_name())});
    // A desktop slow to answer after it took the address.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::expected<void, std::string>(std::unexpected("refused"));  // a refusal is only logged
  });
  app->open_external("https://example.com/clip?id=7");
  release.set_value();  // the call above returned while the opener was still waiting
  auto answer = opened.get_future();
  // The wait has a limit so that an opener that is never called fails the test instead of hanging
  // it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(std::string("https://example.com/clip?id=7"), std::string("orvex-open-link")));
  // The opener has given its answer but may still be in its sleep. The reset must wait for that
  // thread, or its copy of `held` would still be alive at the next check.
  app.reset();
  EXPECT_TRUE(opener_holds.expired()) << "an opener thread outlived the App";
}

}  // namespace
}  // namespace orvex::framework
