// The engine's start, live change and stop through its commands, with a real capture on the
// virtual desktop and a scripted encoder thread and audio: the answers' texts, the status,
// the ring window, the profiles, what a failed start or reconfiguration leaves, and that the
// engine lock is never held while a run winds down.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/dispatcher.hpp"
#include "platform/sim/capture_sim.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"
#include "replay/app_link.hpp"
#include "replay/capture/desktop_fixture.hpp"
#include "replay/engine/fake_pipeline.hpp"
#include "replay/engine/lifecycle.hpp"
#include "replay/engine/status.hpp"
#include "replay/engine/state.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvex::replay {
namespace {

using nlohmann::json;
using test::PipelineScript;
using namespace std::chrono_literals;

// A replay config in the form the pages send. The defaults are valid, so a test changes just the
// value it is about; audio and output_directory are set by the tests that need them.
json config(std::uint32_t bitrate = 20, std::uint64_t buffer = 60, json target = {{"type", "PrimaryMonitor"}}) {
  return {{"resolution", "P1080"},       {"framerate", "Fps60"}, {"bitrate_mbps", bitrate},
          {"buffer_duration_secs", buffer}, {"preferred_encoder", "AutoHardware"}, {"target", target}};
}

// Commands go through the app's dispatcher, while tests also read the session behind the engine
// lock through `state`. The fakes share `script`, so a test can change their behaviour between two
// commands.
struct Engine : test::AppFixture {
  std::shared_ptr<platform::sim::InMemoryKeyboardHook> hook = std::make_shared<platform::sim::InMemoryKeyboardHook>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<PipelineScript> script = std::make_shared<PipelineScript>();
  std::shared_ptr<RirovadUrezovOtate> state;

  Engine() : AppFixture(4) {}
  // The fake parts go in before the state is handed to the app, so a run started by a command uses
  // the scripted encoder and audio.
  void SetUp() override {
    make_app();
    app->on_invoke(app::dispatch_command);
    ASSERT_TRUE(app->start());
    state = new_instant_replay_state(engine_context(*app), {hook, clock});
    state->parts = test::fake_pipeline(script);
    app->manage(state);
  }
  // The stop's answer is ignored because a test may end with no run. The fake audio waits at its
  // gate without a time limit, so a test that sets one must open it before returning, or this call
  // hangs.
  void TearDown() override {
    call("stop_replay_buffer");
    hook->remove();
    // The virtual desktop outlives the test and a test may close a window on it, so it is put
    // back.
    platform::sim::desktop().reset(platform::sim::default_desktop());
    EXPECT_EQ(platform::sim::running_capture_sessions(), 0);
  }

  json status() { return value_of(call("get_replay_status")); }
  // The status as the page receives it, keys in their order.
  std::string status_text() {
    auto answer = call("get_replay_status");
    const auto* text = std::get_if<framework::JsonText>(&answer);
    return text ? text->text : "(not a record)";
  }
  // Null when no run is stored. The pointer shares ownership, so a ring can still be compared
  // after its run has ended.
  std::shared_ptr<GopRingBuffer> ring() {
    return state->engine.with([](std::optional<EngineSession>& s) { return s ? s->ring : nullptr; });
  }
  // Needs a stored run, as the session is read without a check. The result is a copy taken under
  // the lock.
  settings::ReplayConfig running_config() {
    return state->engine.with([](std::optional<EngineSession>& s) { return s->config; });
  }
  std::vector<std::string> replay_errors() {
    std::vector<std::string> out;
    for (const auto& e : app->emitted_events())
      if (e.event == "replay-error") out.push_back(json::parse(e.payload).get<std::string>());
    return out;
  }
};

TEST_F(Engine, InvalidProfilesAnswerTheirTextsAndLeaveTheClipProfileAlone) {
  // The bit rate is checked before the buffer length: 60 Mbps with 10 s breaks both limits and
  // gets the bit rate's text.
  const std::vector<std::pair<json, std::string>> cases = {
      {config(4), "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps"},
      {config(51), "Invalid bitrate 51 Mbps: must be between 5 and 50 Mbps"},
      {config(60, 10), "Invalid bitrate 60 Mbps: must be between 5 and 50 Mbps"},
      {config(20, 29), "Invalid buffer duration 29s: must be between 30 and 180 seconds"},
      {config(20, 181), "Invalid buffer duration 181s: must be between 30 and 180 seconds"},
      {config(20, 60, {{"type", "WindowByTitle"}, {"value", " \t "}}),
       "Capture target not found: Window title cannot be empty"},
  };
  for (const auto& [given, text] : cases) {
    EXPECT_EQ(error_of(call("start_replay_buffer", {{"config", given}})), text);
    // No engine runs here, so getting the same text shows that the profile is checked before the
    // engine is looked for.
    EXPECT_EQ(error_of(call("update_replay_config", {{"config", given}})), text);
  }
  EXPECT_EQ(state->clip_profile.get(), settings::ReplayConfig{});
  EXPECT_EQ(error_of(call("stop_replay_buffer")), "Replay engine is not running");
  // A valid profile is stored even when there is no run to change, so the clip profile reads 30
  // after this refusal.
  EXPECT_EQ(error_of(call("update_replay_config", {{"config", config(30)}})), "Replay engine is not running");
  EXPECT_EQ(state->clip_profile.get().bitrate_mbps, 30u);
  EXPECT_EQ(script->spawned, 0);
}

// The clips folder a profile names, by a live change of a run and by the pages' profile push:
// a full path is taken as it is (made only when a clip is written into it, whose write then
// answers why it cannot be), a blank one stands for the default folder, and one without a root
// is refused with the folder in use kept.
TEST_F(Engine, AClipsFolderWithoutARootIsRefusedAndTheFolderInUseKept) {
  test::TempDir scratch("orvex-clips-folder");
  const auto in_use = (scratch.path / "in-use").string();
  // A regular file where a folder is expected. It and a path below it are both taken by the cases,
  // since a change checks the form of the path and not the disk.
  const auto file = (scratch.path / "file.txt").string();
  std::ofstream(file) << "not a folder";
  const auto with_folder = [](json folder) {
    auto c = config();
    c["output_directory"] = std::move(folder);
    return c;
  };
  const auto default_folder = settings::resolve_output_directory(settings::ReplayConfig{}).string();
  const struct {
    const char* label;
    json folder;
    std::string answer;  // empty: taken
    std::string after;   // the folder in use afterwards
  } cases[] = {
      {"relative", "homeMyClips", R"(Invalid clips folder "homeMyClips": must be a full path starting with /)", in_use},
      {"home shorthand", "~/Clips", R"(Invalid clips folder "~/Clips": must be a full path starting with /)", in_use},
      {"blank before a root", " /srv/clips", R"(Invalid clips folder " /srv/clips": must be a full path starting with /)",
       in_use},
      {"empty", "", "", default_folder},
      {"blank", " \t ", "", default_folder},
      {"none", nullptr, "", default_folder},
      {"absolute", (scratch.path / "new" / "clips").string(), "", (scratch.path / "new" / "clips").string()},
      {"a file", file, "", file},
      {"under a file", file + "/clips", "", file + "/clips"},
  };
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", with_folder(in_use)}})), nullptr);
  // The run's own config and the two stored profiles each keep a folder. The live change reaches
  // the run and the push reaches the record profile, so each case sends both.
  const auto folders_in_use = [&] {
    return std::vector<std::string>{settings::resolve_output_directory(running_config()).string(),
                                    settings::resolve_output_directory(state->clip_profile.get()).string(),
                                    settings::resolve_output_directory(state->record_profile.get()).string()};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts all three places back to `in_use`. Otherwise a refused folder that follows a taken one
    // would be compared with what the earlier case left.
    call("update_profile_configs", {{"clipConfig", with_folder(in_use)}, {"recordConfig", with_folder(in_use)}});
    ASSERT_EQ(value_of(call("update_replay_config", {{"config", with_folder(in_use)}})), nullptr);

    auto changed = call("update_replay_config", {{"config", with_folder(c.folder)}});
    if (c.answer.empty()) {
      EXPECT_EQ(value_of(changed), nullptr);
    } else {
      EXPECT_EQ(error_of(changed), c.answer);
    }
    // The push answers nothing of what it skips: the profiles show what they kept.
    EXPECT_EQ(value_of(call("update_profile_configs",
                            {{"clipConfig", with_folder(c.folder)}, {"recordConfig", with_folder(c.folder)}})),
              nullptr);
    EXPECT_EQ(folders_in_use(), (std::vector<std::string>{c.after, c.after, c.after}));
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "new")) << "a folder is made only for a clip";
  // Direct recording is given its own config and refuses the folder with the same text, here while
  // the replay run is still active.
  EXPECT_EQ(error_of(call("start_direct_recording", {{"config", with_folder("homeMyClips")}})),
            R"(Invalid clips folder "homeMyClips": must be a full path starting with /)");
}

TEST_F(Engine, ARunIsArmedReportedAndStoppedWithItsWindowSizedByTheHotkeys) {
  // Set by hand, as no clip is saved here. It has to survive the run, because the status after the
  // stop is compared with this one as a whole.
  state->last_saved_path.set("C:\\Clips\\one.mp4");
  const auto stopped = status();
  EXPECT_EQ(status_text(),
            R"({"running":false,"recording_active":false,"recording_elapsed_secs":0.0,"active_encoder":null,)"
            R"("buffered_duration_secs":0.0,"buffered_bytes":0,"gop_count":0,"encoded_frames":0,"dropped_frames":0,)"
            R"("last_saved_path":"C:\\Clips\\one.mp4","active_capture_label":null})");
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 30)}})), nullptr);
  EXPECT_EQ(script->presence, 1);
  // The default hotkeys' longest slot (120 s) is the floor of the window.
  EXPECT_EQ(ring()->totals().window_us, 120'000'000u);
  auto running = status();
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["active_encoder"], "Fake Encoder (H.264)");
  EXPECT_EQ(running["active_capture_label"], "Entire Screen (Primary)");
  // The start is refused but its profile is kept, so the clip profile reads 25 afterwards.
  EXPECT_EQ(error_of(call("start_replay_buffer", {{"config", config(25)}})), "Replay engine is already running");
  EXPECT_EQ(state->clip_profile.get().bitrate_mbps, 25u);
  // The capture feeds the encoder thread until the stop.
  EXPECT_TRUE(test::eventually([&] { return status()["encoded_frames"] != 0; }, 30s, 1ms));

  ASSERT_EQ(value_of(call("stop_replay_buffer")), nullptr);
  EXPECT_EQ(script->stops, 1);
  EXPECT_EQ(script->presence, 2);
  // The fake lowers this count as its thread's last step, so zero right after the answer means the
  // stop waited for the thread.
  EXPECT_EQ(script->running_threads, 0);
  EXPECT_EQ(status(), stopped);
  // Now 150 s is longer than the 120 s slot, so the profile's own length sets the window.
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 150)}})), nullptr);
  EXPECT_EQ(ring()->totals().window_us, 150'000'000u);
}

TEST_F(Engine, AStartWhoseEncoderDoesNotComeUpUndoesEverything) {
  // Error sends a failure, Drop destroys the reply sender unused, and Never keeps the sender alive
  // without using it, which leaves the start's own time limit to end the wait.
  const std::vector<std::pair<PipelineScript::Init, std::string>> cases = {
      {PipelineScript::Init::Error, "Hardware encoder initialization failed: no device"},
      {PipelineScript::Init::Drop, "Hardware encoder initialization failed: Encoder initialization channel dropped"},
      {PipelineScript::Init::Never,
       "Hardware encoder initialization failed: Timed out waiting for WGC D3D11 device & hardware encoder init"},
  };
  for (const auto& [init, text] : cases) {
    script->init = init;
    EXPECT_EQ(error_of(call("start_replay_buffer", {{"config", config()}})), text);
    EXPECT_EQ(status()["running"], false);
    EXPECT_EQ(platform::sim::running_capture_sessions(), 0);
    // With these scripts the fake encoder ignores a stop request and ends when its frame queue
    // closes. The count therefore reaches zero only if the failed start also let go of the capture
    // side that feeds the queue.
    EXPECT_EQ(script->running_threads, 0) << text;
  }
  EXPECT_EQ(script->presence, 0);
}

TEST_F(Engine, ALiveChangeKeepsTheRunAndTheVideoSettingsChangeOnlyOnceTheEncoderTookThem) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 60)}})), nullptr);
  // Holding this pointer keeps the first ring alive, so a later ring cannot get the same address
  // and comparing the pointers is reliable.
  const auto run_ring = ring();
  // Buffer length only: the window follows, the encoder hears nothing, no presence.
  ASSERT_EQ(value_of(call("update_replay_config", {{"config", config(20, 150)}})), nullptr);
  EXPECT_EQ(ring()->totals().window_us, 150'000'000u);
  EXPECT_EQ(script->reconfigures, 0);
  EXPECT_EQ(script->presence, 1);

  // A rejected bit rate and frame rate leave the run's video settings and pacing as they were.
  script->reconfigure_error = ReplayError::with_text(ReplayErrorKind::EncoderInit, "rejected");
  auto faster = config(30, 150);
  faster["framerate"] = "Fps120";
  EXPECT_EQ(error_of(call("update_replay_config", {{"config", faster}})),
            "Hardware encoder initialization failed: rejected");
  EXPECT_EQ(running_config().bitrate_mbps, 20u);
  EXPECT_EQ(running_config().framerate, settings::FrameratePreset::Fps60);
  // The frame rate is held twice, in the session's config and in this cell, and neither may move
  // before the encoder has accepted it.
  EXPECT_EQ(state->engine.with([](std::optional<EngineSession>& s) { return s->fps_cell->load(); }), 60u);
  // The retry is sent, and this time taken.
  script->reconfigure_error.reset();
  ASSERT_EQ(value_of(call("update_replay_config", {{"config", faster}})), nullptr);
  // The rejected try counts too. Had the session kept the new settings after the rejection, the
  // retry could pass for no change and not be sent.
  EXPECT_EQ(script->reconfigures, 2);
  EXPECT_EQ(running_config().bitrate_mbps, 30u);
  EXPECT_EQ(state->engine.with([](std::optional<EngineSession>& s) { return s->fps_cell->load(); }), 120u);
  EXPECT_EQ(script->presence, 2);
  EXPECT_EQ(ring(), run_ring);

  // Another target restarts the whole pipeline.
  ASSERT_EQ(value_of(call("update_replay_config", {{"config", config(30, 150, {{"type", "ActiveGame"}})}})), nullptr);
  EXPECT_NE(ring(), run_ring);
  EXPECT_EQ(script->spawned, 2);
  EXPECT_EQ(status()["active_capture_label"], "Active Game: Counter-Strike 2");
}

TEST_F(Engine, ProfilesAndHotkeysReachARunningEngineOnlyThroughAudioAndWindow) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(20, 60)}})), nullptr);
  auto clip = config(3, 60);  // invalid: not stored, but its audio still applies
  clip["audio"] = {{"mic_enabled", false}};
  auto record = config(20, 90);
  ASSERT_EQ(value_of(call("update_profile_configs", {{"clipConfig", clip}, {"recordConfig", record}})), nullptr);
  EXPECT_EQ(state->clip_profile.get().bitrate_mbps, 20u);
  // The two profiles are judged apart: the record profile is stored although the clip profile
  // beside it was refused.
  EXPECT_EQ(state->record_profile.get().buffer_duration_secs, 90u);
  EXPECT_EQ(script->audio_updates, 1);
  EXPECT_FALSE(running_config().audio.mic_enabled);
  EXPECT_EQ(running_config().bitrate_mbps, 20u);
  call("update_profile_configs", {{"clipConfig", clip}, {"recordConfig", record}});
  EXPECT_EQ(script->audio_updates, 1);  // the same audio changes nothing

  // The window is the longest of the run's buffer length and the clip slots, so 60 s of buffer and
  // a slot of 180 s give 180 s.
  auto hotkeys = get_hotkey_settings(*state);
  hotkeys.clip_bindings[0].duration_secs = 180;
  apply_hotkey_settings(*state, hotkeys);
  EXPECT_EQ(ring()->totals().window_us, 180'000'000u);
  hotkeys.clip_bindings[0].duration_secs = 30;
  // With both slots down, none is longer than the run's 60 s, which then sets the window. The
  // record profile's 90 s plays no part.
  hotkeys.clip_bindings[1].duration_secs = 30;
  apply_hotkey_settings(*state, hotkeys);
  EXPECT_EQ(ring()->totals().window_us, 60'000'000u);
}

// Runs an engine operation as a task; its result arrives on the future.
std::future<EngineResult> spawn_operation(runtime::Runtime& rt, runtime::Task<EngineResult> operation) {
  auto promise = std::make_shared<std::promise<EngineResult>>();
  auto future = promise->get_future();
  // The operation and the promise are passed as arguments, not captured. Arguments are moved into
  // the coroutine's frame, while captures would live in this temporary lambda and be gone when the
  // coroutine resumes.
  rt.spawn([](runtime::Task<EngineResult> op, std::shared_ptr<std::promise<EngineResult>> p) -> runtime::Task<void> {
    p->set_value(co_await std::move(op));
  }(std::move(operation), promise));
  return future;
}

TEST_F(Engine, TheStatusAnswersWhileARunWindsDown) {
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config()}})), nullptr);
  auto audio_gate = std::make_shared<test::Gate>();
  // The fake audio looks up the gate when it is stopped, so setting it after the start still holds
  // this run.
  script->audio_stop_gate = audio_gate;
  auto stopped = spawn_operation(rt, stop_replay_engine(state));
  // The stop waits on the audio; the engine already reads as stopped.
  auto during = std::async(std::launch::async, [&] {
    // Polls until the stop has taken the session out, then asks for the status from this second
    // thread. If the stop kept the engine lock while winding down, this would block and the timed
    // wait below would run out.
    while (state->engine.with([](std::optional<EngineSession>& s) { return s.has_value(); }))
      std::this_thread::sleep_for(1ms);
    return get_replay_status(*state);
  });
  // Both results are taken first and asserted once the gate is open. A failed assertion before
  // that would return with the gate shut and leave the teardown waiting.
  const bool answered = during.wait_for(10s) == std::future_status::ready;
  const bool stop_waited = stopped.wait_for(0s) == std::future_status::timeout;
  audio_gate->open();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(stop_waited);
  EXPECT_FALSE(during.get().running);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

TEST_F(Engine, AnOlderRunReplacedByAConcurrentStartIsTornDownOutsideTheLock) {
  auto init_gate = std::make_shared<test::Gate>();
  // The script gives this gate to one spawn and then clears it, so the second start's encoder
  // answers without waiting.
  script->init_gate = init_gate;
  // The first start waits for its encoder; a second one gets there first and is stored.
  auto first = spawn_operation(rt, start_replay_engine(state, *settings::read_replay_config(config(20)),
                                                       std::nullopt, false));
  ASSERT_TRUE(test::eventually([&] { return script->spawned != 0; }, 30s, 1ms)) << "the first start never spawned";
  // This succeeds because the first start has not stored a session yet. The bit rates tell the
  // runs apart: 20 is the first, 25 the second.
  ASSERT_EQ(value_of(call("start_replay_buffer", {{"config", config(25)}})), nullptr);
  // The first stores its run and tears the second down; that run's audio stop is held.
  auto audio_gate = std::make_shared<test::Gate>();
  // Audio stops from here on wait at this gate, the teardown's included. Once opened it stays
  // open, so the teardown passes.
  script->audio_stop_gate = audio_gate;
  init_gate->open();
  auto replaced = std::async(std::launch::async, [&] {
    // Reading 20 means the first run has replaced the second. The turns are limited, so the thread
    // ends even if that does not happen.
    for (int i = 0; i < 10000 && running_config().bitrate_mbps != 20; ++i) std::this_thread::sleep_for(1ms);
    return get_replay_status(*state);
  });
  const bool answered = replaced.wait_for(10s) == std::future_status::ready;
  audio_gate->open();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(replaced.get().running);
  EXPECT_EQ(running_config().bitrate_mbps, 20u);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
}

TEST_F(Engine, RepeatsOfAnErrorAreSentAtMostOnceASecond) {
  auto report = coalescing_error_callback(engine_context(*app), *clock);
  // A report is dropped if it repeats the last one sent less than a second ago. At time 0 the 120
  // repeats give one event, "lost" a second, and "busy" a third because the text before it
  // differed. At 999 ms "busy" is dropped, and at 1000 ms it becomes the fourth.
  for (int i = 0; i < 120; ++i) (*report)("Encode failed: busy");
  (*report)("Encode failed: lost");
  (*report)("Encode failed: busy");
  clock->advance(999ms);
  (*report)("Encode failed: busy");
  clock->advance(1ms);
  (*report)("Encode failed: busy");
  loop.run_until_idle();
  EXPECT_EQ(replay_errors(), (std::vector<std::string>{"Encode failed: busy", "Encode failed: lost",
                                                       "Encode failed: busy", "Encode failed: busy"}));
}

TEST_F(Engine, ACaptureThatEndsByItselfIsReportedToThePages) {
  ASSERT_EQ(value_of(call("start_replay_buffer",
                          {{"config", config(20, 60, {{"type", "WindowByTitle"}, {"value", "Counter-Strike"}})}})),
            nullptr);
  // The target's title has to match the desktop's first window, as that is the one closed here.
  const auto game = platform::sim::desktop().snapshot().windows.at(0).handle;
  ASSERT_TRUE(platform::sim::desktop().close_window(game));
  std::vector<std::string> errors;
  // The capture ends in its own time, so the loop is run again each millisecond or so until the
  // report arrives, for at most 5000 turns.
  for (int i = 0; i < 5000 && errors.empty(); ++i) {
    loop.run_until_idle();
    errors = replay_errors();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "WGC capture error: Capture item closed");
}

}  // namespace
}  // namespace orvex::replay
