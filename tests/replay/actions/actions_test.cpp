// The hotkey actions, direct recording, the clip save command and the active-game follower
// on a running engine: a real capture on the virtual desktop, a scripted encoder and audio,
// and real H.264 and AAC units put into the run's ring so the clips are real files.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "fake_pipeline.hpp"
#include "platform/sim/capture_sim.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/actions/action_task.hpp"
#include "replay/actions/follower.hpp"
#include "replay/actions/save_replay.hpp"
#include "replay/app_link.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "replay/clip/media_fixture.hpp"
#include "replay/engine/lifecycle.hpp"
#include "replay/engine/state.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"
#include "support/eventually.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace orvex::replay::actions {
namespace {

using nlohmann::json;
using test::PipelineScript;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Encoded on first use and then shared by the tests of this process, since making real video is
// slow. Callers get a reference and must not change it.
const test::VideoStream& media_video() {
  static const auto video = test::make_h264(test::fresh_dir("actions-media"), 3, 30, 30);
  return video;
}

// An app with a running engine whose encoder and audio follow a script. Commands go in through the
// dispatcher as a page would send them, hotkeys through a channel served by the real action task,
// and results are read from the state and from the events the app has emitted.
struct Actions : test::AppFixture {
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<PipelineScript> script = std::make_shared<PipelineScript>();
  std::shared_ptr<RirovadUrezovOtate> state;
  // Optional so that the teardown can drop the sender while the rest of the fixture is still
  // alive.
  std::optional<runtime::Sender<hotkey::HotkeyAction>> hotkeys;
  // Shared and atomic because the hook holds its own copy of the pointer and counts on a runtime
  // thread while the test reads.
  std::shared_ptr<std::atomic<int>> overlay_toggles = std::make_shared<std::atomic<int>>(0);
  fs::path clips = test::fresh_dir("actions-clips");

  Actions() : AppFixture(4) {}
  void SetUp() override {
    make_app();
    app->on_invoke(app::dispatch_command);
    ASSERT_TRUE(app->start());
    state = new_instant_replay_state(engine_context(*app), {hook, std::make_shared<runtime::ManualClock>()});
    // The fake parts go in before the state is handed to the app, so no command can start the
    // engine with the real ones.
    state->parts = test::fake_pipeline(script);
    auto [sender, receiver] = runtime::unbounded_channel<hotkey::HotkeyAction>();
    hotkeys.emplace(std::move(sender));
    ActionHooks action_hooks{[toggles = overlay_toggles] { ++*toggles; }, [] { return false; }};
    app->runtime().spawn(run_hotkey_actions(engine_context(*app), std::move(receiver), std::move(action_hooks)));
    app->manage(state);  // after the task started: its first action waits for the state
  }
  // The order matters: the sender goes first so that no new action is queued, then the engine is
  // stopped, and only then is the desktop reset and the count of capture sessions checked. A
  // session still running at that point means that a test's stop did not release its capture.
  void TearDown() override {
    hotkeys.reset();
    call("stop_replay_buffer");
    hook->remove();
    platform::sim::desktop().reset(platform::sim::default_desktop());
    EXPECT_EQ(platform::sim::running_capture_sessions(), 0);
  }

  // Settings as a page sends them. The defaults ask for 20 Mbps and 60 seconds, and clips go to
  // the fixture's own folder, which lets tests check that it is empty.
  json config(std::uint32_t bitrate = 20, std::uint64_t buffer = 60, json target = {{"type", "PrimaryMonitor"}}) {
    return {{"resolution", "P1080"},       {"framerate", "Fps60"}, {"bitrate_mbps", bitrate},
            {"buffer_duration_secs", buffer}, {"preferred_encoder", "AutoHardware"}, {"target", target},
            {"output_directory", clips.string()}};
  }
  template <class T>
  T run(runtime::Task<T> task) {
    // Runs the task on the app's runtime and blocks the test thread for its result; get() also
    // rethrows an exception that the task ended with.
    auto future = asio::co_spawn(app->runtime().executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  // Null when no session exists, which is what running() relies on. The pointer is taken inside
  // the callback and stays valid after it, because the ring is shared.
  std::shared_ptr<GopRingBuffer> ring() {
    return state->engine.with([](std::optional<EngineSession>& s) { return s ? s->ring : nullptr; });
  }
  // Whole seconds from microseconds: 180,000,000 gives 180. Only for a running engine, as the ring
  // is used without a null check.
  std::uint64_t window_secs() { return ring()->totals().window_us / 1'000'000; }
  // Returns a copy of the settings in force. The session is not checked first, so call it only
  // while the engine runs.
  settings::ReplayConfig running_config() {
    return state->engine.with([](std::optional<EngineSession>& s) { return s->config; });
  }
  bool running() { return ring() != nullptr; }
  // Three seconds of real video (30 fps, a key frame a second) in the running ring.
  void capture_video() {
    // The ring is fetched once, so the headers and the units end up in the same one. The headers
    // are what a clip write needs first: without them it answers that SPS/PPS are not yet
    // available.
    auto target = ring();
    target->set_codec_headers(media_video().headers);
    for (const auto& unit : media_video().units) target->push_video_unit(unit);
  }
  // The events of one name so far, their payloads in order.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : app->emitted_events())
      if (e.event == name) out.push_back(json::parse(e.payload));
    return out;
  }
  // Sends a hotkey action and waits (bounded) until `count` events of the name were sent.
  std::vector<json> press(hotkey::HotkeyAction action, const std::string& event, std::size_t count = 1) {
    EXPECT_TRUE(hotkeys->send(action));
    // The count covers the events of that name since the app started, not since this call. A
    // second event of the same name therefore has to be awaited with 2, or the wait would end at
    // once on the first.
    EXPECT_TRUE(test::eventually([&] { return events(event).size() >= count; }, 30s, 5ms))
        << count << " \"" << event << "\" events awaited";
    return events(event);
  }
};

TEST_F(Actions, ToggleRecordingFromAStoppedEngineRecordsThenWritesAndStopsIt) {
  auto record = config(30, 60);
  ASSERT_EQ(value_of(call("update_profile_configs", {{"clipConfig", config()}, {"recordConfig", record}})), nullptr);
  ASSERT_EQ(press(hotkey::ToggleRecording{}, "recording-started"), std::vector<json>{nullptr});
  // The profile asks for 60 seconds, but a recording raises the window of the ring to 180.
  EXPECT_EQ(window_secs(), 180u);
  EXPECT_EQ(running_config().bitrate_mbps, 30u);
  EXPECT_EQ(value_of(call("get_replay_status"))["recording_active"], true);
  EXPECT_EQ(state->record_profile.get().buffer_duration_secs, 60u);  // only the engine's copy is raised
  capture_video();

  const auto saved = press(hotkey::ToggleRecording{}, "replay-saved");
  ASSERT_EQ(saved.size(), 1u);
  const fs::path path = saved[0].get<std::string>();
  EXPECT_EQ(path.parent_path(), clips);
  EXPECT_TRUE(path.filename().string().starts_with("Recording_"));
  // The recording began before the first unit was pushed, so no frame may be missing from the
  // file. ffprobe reports the number as a string.
  EXPECT_EQ(test::probe(path)["streams"][0]["nb_frames"], std::to_string(media_video().units.size()));
  EXPECT_EQ(state->last_saved_path.get(), path.string());
  // The toggle had started the engine itself, so finishing the recording has to stop it as well.
  EXPECT_FALSE(running());
  EXPECT_TRUE(events("replay-error").empty());
}

TEST_F(Actions, AFailedRecordingWriteStillPutsTheEngineBack) {
  // Started for the recording: stopped again. Running on other settings: restored.
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(30)}})), nullptr);
  // No video was put into the ring, so the write fails for want of headers. The engine must be
  // stopped all the same.
  EXPECT_EQ(error_of(call("stop_direct_recording")), "MP4 muxing failed: Encoder SPS/PPS headers not yet available");
  EXPECT_FALSE(running());

  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 60)}})), nullptr);
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(30)}})), nullptr);
  // The recording's settings replace those of the running buffer for as long as it lasts: 30 Mbps
  // in place of 20, and a window of 180 seconds.
  EXPECT_EQ(running_config().bitrate_mbps, 30u);
  EXPECT_EQ(window_secs(), 180u);
  EXPECT_EQ(error_of(call("stop_direct_recording")), "MP4 muxing failed: Encoder SPS/PPS headers not yet available");
  EXPECT_EQ(running_config().bitrate_mbps, 20u);
  EXPECT_EQ(running_config().buffer_duration_secs, 60u);
  EXPECT_EQ(window_secs(), 120u);  // the default hotkeys' longest slot
  // The buffer is still running here. The text stands for "no recording is going on" too, since
  // the failed finish above has already ended it.
  EXPECT_EQ(error_of(call("stop_direct_recording")), "Replay engine is not running");
  EXPECT_FALSE(state->last_saved_path.get());
}

TEST_F(Actions, RecordingRefusalsAndALostRecordingAnswerTheirTexts) {
  // Spaces and a tab count as an empty title, so the refusal comes before any window is looked
  // for.
  auto blank_title = config(20, 60, {{"type", "WindowByTitle"}, {"value", " \t "}});
  EXPECT_EQ(error_of(call("start_direct_recording", {{"config", blank_title}})),
            "Capture target not found: Window title cannot be empty");
  EXPECT_EQ(error_of(call("start_direct_recording", {{"config", config(4)}})),
            "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps");
  // A refused configuration must not be kept: the stored recording profile is still the default
  // one.
  EXPECT_EQ(state->record_profile.get(), settings::ReplayConfig{});
  EXPECT_FALSE(running());

  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config()}})), nullptr);
  // A running buffer alone is not a recording, so there is nothing to finish.
  EXPECT_EQ(error_of(call("stop_direct_recording")), "Replay engine is not running");
  // A stop during a recording drops it without a file.
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config()}})), nullptr);
  capture_video();
  ASSERT_EQ(value_of(call("stop_replay_buffer")), nullptr);
  EXPECT_EQ(error_of(call("stop_direct_recording")), "Replay engine is not running");
  // The ring held usable video when the buffer was stopped, so an empty folder shows that the
  // recording was dropped and not written on the way out.
  EXPECT_TRUE(fs::is_empty(clips));
}

TEST_F(Actions, ASecondBeginKeepsWhatUndoesTheFirst) {
  // The first begin started the engine; the second changes its settings. The finish must
  // still stop it.
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(30)}})), nullptr);
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(40)}})), nullptr);
  // The second begin does take effect on the settings; what it must not do is replace the memory
  // of how things stood before the first.
  EXPECT_EQ(running_config().bitrate_mbps, 40u);
  capture_video();
  EXPECT_TRUE(fs::path(value_of(call("stop_direct_recording")).get<std::string>()).filename().string().starts_with(
      "Recording_"));
  EXPECT_FALSE(running());

  // The first begin changed a running buffer; the second changes it again. The finish puts
  // back the buffer's own settings.
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20)}})), nullptr);
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(30)}})), nullptr);
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(40)}})), nullptr);
  capture_video();
  ASSERT_TRUE(value_of(call("stop_direct_recording")).is_string());
  // Back to 20, not to the 30 that was in force when the second begin came.
  EXPECT_EQ(running_config().bitrate_mbps, 20u);
}

TEST_F(Actions, SettingsPushedDuringARecordingKeepItsWindow) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 30)}})), nullptr);
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(20, 90)}})), nullptr);
  EXPECT_EQ(script->spawned, 1);  // same video, target and audio: the run goes on
  EXPECT_EQ(window_secs(), 180u);
  // The push asks for 30 seconds while the recording needs 180. Shrinking the ring now would throw
  // away the beginning of the recording.
  ASSERT_EQ(value_of(call("update_replay_config", {{"config", config(20, 30)}})), nullptr);
  EXPECT_EQ(window_secs(), 180u);
  auto hotkey_settings = get_hotkey_settings(*state);
  // Shortens the slot that held the window at 120 seconds by default. With the buffer at 30 as
  // well, nothing asks for more than 30 once the recording is over, which the last check relies
  // on.
  hotkey_settings.clip_bindings[1].duration_secs = 30;
  apply_hotkey_settings(*state, hotkey_settings);
  EXPECT_EQ(window_secs(), 180u);
  capture_video();
  ASSERT_TRUE(value_of(call("stop_direct_recording")).is_string());
  EXPECT_EQ(window_secs(), 30u);  // back to the buffer's own window once the recording ends
}

TEST_F(Actions, SaveInstantReplayNamesTheClipSendsTheEventAndAnswersThePath) {
  // A null duration is a valid argument and gets as far as the engine, while -1 on the next line
  // is refused as an argument before the engine matters.
  EXPECT_EQ(error_of(call("save_instant_replay", {{"durationSecs", nullptr}})), "Replay engine is not running");
  EXPECT_EQ(error_of(call("save_instant_replay", {{"durationSecs", -1}})).find("invalid args"), 0u);
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config()}})), nullptr);
  EXPECT_EQ(error_of(call("save_instant_replay")), "MP4 muxing failed: Encoder SPS/PPS headers not yet available");
  // A failed save is told to the caller only; no saved event may go out for it.
  EXPECT_TRUE(events("replay-saved").empty());
  capture_video();
  // Without a duration the whole buffer is saved under Replay_. With one, the name carries the
  // seconds asked for: 30 gives Clip_30s_ even though the ring holds only three seconds of video.
  const std::vector<std::pair<json, std::string>> cases = {{nullptr, "Replay_"}, {30, "Clip_30s_"}};
  for (const auto& [seconds, prefix] : cases) {
    const auto path = value_of(call("save_instant_replay", {{"durationSecs", seconds}}));
    ASSERT_TRUE(path.is_string()) << prefix;
    EXPECT_TRUE(fs::path(path.get<std::string>()).filename().string().starts_with(prefix));
    // The event, the answer and the status must all name the same file, since pages learn of a
    // clip in any of the three ways.
    EXPECT_EQ(events("replay-saved").back(), path);
    EXPECT_EQ(value_of(call("get_replay_status"))["last_saved_path"], path);
  }
}

TEST_F(Actions, HotkeyActionsAreServedInOrderAndReportTheirOutcome) {
  ASSERT_EQ(value_of(call("update_profile_configs", {{"clipConfig", config()}, {"recordConfig", config()}})), nullptr);
  // A save before anything runs fails; the overlay toggles; the recording starts the engine.
  hotkeys->send(hotkey::SaveReplay{30});
  hotkeys->send(hotkey::ToggleOverlay{});
  // Actions are served one after another, so once the recording has started the save and the
  // overlay toggle before it are done. The two checks that follow need no wait of their own.
  ASSERT_EQ(press(hotkey::ToggleRecording{}, "recording-started").size(), 1u);
  EXPECT_EQ(events("replay-error"), std::vector<json>{"Replay engine is not running"});
  EXPECT_EQ(overlay_toggles->load(), 1);

  capture_video();
  hotkeys->send(hotkey::SaveReplay{1});
  // The save and the end of the recording each send this event, hence 2. Their order in the list
  // shows that the clip was written before the recording was finished.
  const auto saved = press(hotkey::ToggleRecording{}, "replay-saved", 2);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(fs::path(saved[0].get<std::string>()).filename().string().starts_with("Clip_1s_"));
  EXPECT_TRUE(fs::path(saved[1].get<std::string>()).filename().string().starts_with("Recording_"));
  EXPECT_FALSE(running());
}

TEST(FollowerRule, RebindsOnlyForAnotherGameOrAGoneWindow) {
  // Three distinct handles with arbitrary values; only whether they are equal matters to the rule.
  const platform::WindowHandle game{0x10}, other_game{0x20}, desktop_window{0x30};
  const RebindRequest none_preferred{};
  const RebindRequest to_other{capture::PreferredWindow{other_game, "Other"}};
  struct Case {
    // No value means that the run is bound to no window, while the null handle is a binding that
    // points nowhere. The last two kinds of row differ by this: with a plain desktop window in
    // front, the first gives no rebind and the second does.
    std::optional<platform::WindowHandle> bound;
    platform::WindowHandle foreground;
    std::optional<std::string> foreground_game;
    bool bound_exists;
    std::optional<RebindRequest> expected;
  };
  // Another game in front wins over whatever is bound. With no game in front, a bound window that
  // still exists is kept, and one that is gone leads to a request without a preferred window.
  const std::vector<Case> cases = {
      {game, game, "Game", true, std::nullopt},
      {game, other_game, "Other", true, to_other},
      {std::nullopt, other_game, "Other", false, to_other},
      {std::nullopt, desktop_window, std::nullopt, false, std::nullopt},
      {game, desktop_window, std::nullopt, true, std::nullopt},
      {game, desktop_window, std::nullopt, false, none_preferred},
      {platform::kNullWindow, desktop_window, std::nullopt, false, none_preferred},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The rule is called directly with plain values, so no desktop or engine is involved; the
    // printed index tells which row failed.
    EXPECT_EQ(rebind_request(c.bound, c.foreground, c.foreground_game, c.bound_exists), c.expected) << i;
  }
}

// Puts three windows on the virtual desktop, a text editor and two games, and steps the follower
// by hand.
struct Follower : Actions {
  std::vector<platform::WindowHandle> windows;
  void SetUp() override {
    Actions::SetUp();
    auto desktop = platform::sim::desktop_from_json(
        {{"monitors", {{{"rect", test::rect(0, 0, 1920, 1080)}, {"primary", true}}}},
         {"processes",
          {{{"pid", 7}, {"image", "C:\\Windows\\notepad.exe"}},
           {{"pid", 8}, {"image", "C:\\cs2\\cs2.exe"}},
           {{"pid", 9}, {"image", "C:\\Games\\quake.exe"}}}},
         {"windows",
          {{{"title", "Untitled - Notepad"}, {"pid", 7}, {"rect", test::rect(0, 0, 800, 600)}},
           {{"title", "Counter-Strike 2"}, {"pid", 8}, {"rect", test::rect(0, 0, 1920, 1080)}, {"content", "changing"}},
           {{"title", "Quake"}, {"pid", 9}, {"rect", test::rect(0, 0, 1920, 1080)}, {"content", "changing"}}}},
         {"foreground", "Counter-Strike 2"}});
    ASSERT_TRUE(desktop);
    // The handles are copied before the desktop is moved away below. Their order follows the list
    // above: 0 is Notepad, 1 is Counter-Strike 2 and 2 is Quake.
    for (const auto& w : desktop->windows) windows.push_back(w.handle);
    platform::sim::desktop().reset(std::move(*desktop));
  }
  std::string label() { return value_of(call("get_replay_status"))["active_capture_label"].get<std::string>(); }
  // One pass of the follower, finished before the call returns, so tests can check its effect at
  // once without waiting for a timer.
  void tick() { run(follow_active_game_tick(state)); }
};

TEST_F(Follower, MovesTheBindingToTheGameInFrontAndLeavesRecordingsAlone) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 60, {{"type", "ActiveGame"}})}})), nullptr);
  EXPECT_EQ(label(), "Active Game: Counter-Strike 2");
  // The bound game is still in front, so this pass must change nothing; the spawn count below
  // covers it together with the Notepad pass.
  tick();
  ASSERT_TRUE(platform::sim::desktop().bring_to_front(windows[0]));  // not a game: nothing happens
  tick();
  EXPECT_EQ(script->spawned, 1);
  ASSERT_TRUE(platform::sim::desktop().bring_to_front(windows[2]));
  tick();
  // Moving the binding takes a new pipeline run, so the count goes from 1 to 2.
  EXPECT_EQ(script->spawned, 2);
  EXPECT_EQ(label(), "Active Game: quake");  // a full-screen program named after its file

  // While a recording runs the binding stays, whatever is in front.
  ASSERT_EQ(value_of(call("start_direct_recording", {{"config", config(20, 60, {{"type", "ActiveGame"}})}})), nullptr);
  ASSERT_TRUE(platform::sim::desktop().bring_to_front(windows[1]));
  tick();
  // Still 2: neither the start of the recording, with the same video settings, nor the pass with
  // another game in front has begun a new run.
  EXPECT_EQ(script->spawned, 2);
  EXPECT_EQ(value_of(call("get_replay_status"))["recording_active"], true);
}

TEST_F(Follower, AFallbackStartThatFailsTooIsReported) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 60, {{"type", "ActiveGame"}})}})), nullptr);
  // Set after the first run is up, so only the starts that come later fail.
  script->init = PipelineScript::Init::Error;
  ASSERT_TRUE(platform::sim::desktop().bring_to_front(windows[2]));
  tick();
  EXPECT_EQ(script->spawned, 3);  // the run, the rebind and its fallback
  EXPECT_FALSE(running());
  // Two starts failed, the rebind and its fallback, but the user gets a single error.
  EXPECT_EQ(events("replay-error"), std::vector<json>{"Hardware encoder initialization failed: no device"});
}

// The fixture's run() for tests that have a bare runtime and no app.
template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

// A ring with video in it and no engine behind it. Its window of 180 seconds is far longer than
// the few seconds pushed, so no unit is dropped for age.
std::shared_ptr<GopRingBuffer> filled_ring(const test::VideoStream& video) {
  auto ring = new_gop_ring_buffer(180);
  ring->set_codec_headers(video.headers);
  for (const auto& unit : video.units) ring->push_video_unit(unit);
  return ring;
}

TEST(ClipSave, SavingTheLastSecondsStoresThePathAndPrefix) {
  // Four seconds at 30 frames with a key frame every 30, so groups begin at 0, 1, 2 and 3 seconds.
  // A clip can only start at one of these.
  auto video = test::make_h264(test::fresh_dir("save-media"), 4, 30, 30);
  auto folder = test::fresh_dir("save");
  RirovadUrezovOtate state;
  runtime::Runtime rt;
  // The ring and folder are handed in directly, so the save works on a state whose engine was
  // never started.
  auto saved = run_task(rt, save_replay_from(rt, state, {filled_ring(video), folder}, 2, false));
  ASSERT_TRUE(saved.has_value()) << display_replay_error(saved.error());
  EXPECT_TRUE(std::filesystem::path(*saved).filename().string().starts_with("Clip_2s_"));
  EXPECT_EQ(state.last_saved_path.get(), *saved);
  auto info = test::probe(*saved);
  EXPECT_EQ(info["streams"].size(), 1u);  // no audio: a single video track
  // The last two one-second groups and the open one: from 1 s (the group ending at 2 s).
  EXPECT_EQ(info["streams"][0]["nb_frames"], std::to_string(video.units.size() - 30));

  auto empty_ring = new_gop_ring_buffer(60);
  auto failed = run_task(rt, save_replay_from(rt, state, {empty_ring, folder}, std::nullopt, false));
  EXPECT_FALSE(failed.has_value());
  // The failed save leaves the path of the last good clip in place.
  EXPECT_EQ(state.last_saved_path.get(), *saved);
}

}  // namespace
}  // namespace orvex::replay::actions
