// The source threads on the virtual desktop: opening endpoints with their fallbacks and
// failure texts, state changes through the control messages while a thread runs, process
// loopback's targets, and stops that cut every wait short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "platform/sim/audio/wasapi_sim.hpp"
#include "platform/sim/control.hpp"
#include "platform/system_error.hpp"
#include "replay/audio/audio_capture.hpp"
#include "replay/audio/endpoint_capture.hpp"
#include "replay/audio/process_loopback.hpp"
#include "replay/audio/audio_support.hpp"
#include "replay/log_capture.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::endpoint_json;
using test::sine;
using test::eventually;

// One control message, answered ok.
json control(json message) {
  // An answer that is not ok fails the test and prints the whole answer, but does not stop it, so
  // later checks still run and show what the refused message left behind.
  auto answer = platform::sim::handle_control_message(message);
  EXPECT_EQ(answer["ok"], true) << answer;
  return answer;
}

// Shared by the endpoints below that differ in id, flow or signal, so that a failing case cannot
// come from a format difference.
const json kStereo = {{"rate", 48000}, {"channels", 2}};

class EndpointCapture : public test::AudioDesktop {};

// Only "speakers" is marked default, so a stream counted there can only have come from the
// fallback. The three ids cover the unplugged, the disabled and the unknown device.
TEST_F(EndpointCapture, AGoneOrInactiveConfiguredDeviceFallsBackToTheDefaultEndpoint) {
  use_desktop({{"audio_endpoints",
                {endpoint_json("speakers", "render", kStereo, sine(440, 0.5)),
                 endpoint_json("usb", "render", kStereo, sine(440, 0.5), false),
                 endpoint_json("hdmi", "render", kStereo, sine(440, 0.5), false)}}});
  control({{"op", "audio_endpoint"}, {"id", "usb"}, {"state", "unplugged"}});
  control({{"op", "audio_endpoint"}, {"id", "hdmi"}, {"state", "disabled"}});
  for (const char* id : {"usb", "hdmi", "no-such-device"}) {
    // The stream lives for one pass of the loop. Its release at the end of the body is why the
    // count on "speakers" is 1 for each id and does not grow to 2 and 3.
    auto stream = open_endpoint_stream(true, std::string(id));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(platform::sim::open_capture_streams("speakers"), 1) << id;
  }
  // Opened while "hdmi" is still disabled, so this stream sits on the default endpoint. Once the
  // endpoint is active again, a new open with the same id must reach it: the fallback is decided
  // per open and not remembered.
  auto stream = open_endpoint_stream(true, std::string("hdmi"));
  control({{"op", "audio_endpoint"}, {"id", "hdmi"}, {"state", "active"}});
  stream = open_endpoint_stream(true, std::string("hdmi"));
  EXPECT_EQ(platform::sim::open_capture_streams("hdmi"), 1);
}

TEST_F(EndpointCapture, EachFailingOpenStepAndDrainCallHasItsText) {
  use_desktop({{"audio_endpoints", {endpoint_json("mic", "capture", kStereo, sine(440, 0.5))}}});
  // One code serves all the cases, so the expected texts differ only in the prefix that names the
  // step. GetDefaultAudioEndpoint is the exception: its text carries no system error.
  const auto code = platform::AUDCLNT_E_DEVICE_INVALIDATED;
  const auto text = platform::system_error_text(code);
  const std::pair<const char*, std::string> open_cases[] = {
      {"CoCreateInstance(MMDeviceEnumerator)", "MMDeviceEnumerator: " + text},
      {"IMMDeviceEnumerator::GetDefaultAudioEndpoint", "Audio endpoint not available"},
      {"IMMDevice::Activate", "Activate IAudioClient: " + text},
      {"IAudioClient::GetMixFormat", "GetMixFormat: " + text},
      {"IAudioClient::Initialize", "IAudioClient::Initialize: " + text},
      {"IAudioClient::GetService", "GetService IAudioCaptureClient: " + text},
      {"IAudioClient::Start", "IAudioClient::Start: " + text},
  };
  for (const auto& [call, expected] : open_cases) {
    // An injection without a count fails one call. The open below uses it up, which lets the next
    // case get past this step and fail at its own.
    platform::sim::inject_failure(call, code);
    auto stream = open_endpoint_stream(false, std::nullopt);
    ASSERT_FALSE(stream) << call;
    EXPECT_EQ(stream.error(), expected);
  }
  const std::pair<const char*, std::string> drain_cases[] = {
      {"IAudioCaptureClient::GetNextPacketSize", "GetNextPacketSize: " + text},
      {"IAudioCaptureClient::GetBuffer", "GetBuffer: " + text},
      {"IAudioCaptureClient::ReleaseBuffer", "ReleaseBuffer: " + text},
  };
  for (const auto& [call, expected] : drain_cases) {
    // The stream is opened before the failure is injected, and anew for each case, so the drain
    // starts from a working stream and not from one an earlier failure has touched.
    auto stream = open_endpoint_stream(false, std::nullopt);
    ASSERT_TRUE(stream);
    // The desktop runs on the manual clock, so no audio is due until it moves. 20 ms at 48 kHz is
    // 960 frames, enough for the drain to get past the size query to GetBuffer and ReleaseBuffer.
    clock_.advance(20ms);
    SampleQueue queue;
    platform::sim::inject_failure(call, code);
    auto drained = drain_capture_packets(*stream->capture, *stream->decoder, queue, clock_.now());
    ASSERT_FALSE(drained) << call;
    EXPECT_EQ(drained.error(), expected);
  }
}

// The microphone thread on the real clock, with its queue and the WARN lines it writes.
class MicThread : public test::AudioDesktop {
 protected:
  // The thread gets its own copy of the context, but the copy's pointers lead to the same stop
  // flag, config and queue. That is how a test changes the settings or watches the queue while the
  // thread runs. Failures meant for the first attempt must be injected before this call.
  void start(settings::AudioCaptureConfig config) {
    ctx_ = SourceContext{std::make_shared<StopFlag>(),
                         std::make_shared<runtime::SharedGuarded<settings::AudioCaptureConfig>>(config),
                         std::make_shared<SampleQueue>()};
    thread_ = std::thread([ctx = ctx_] { run_endpoint_capture(false, ctx); });
  }
  // Stops the thread; true when it ended within 5 s (its waits are cut short by the stop).
  bool stop() {
    // A thread that was never started or is already joined counts as stopped, so a test may call
    // this itself and TearDown may call it again.
    if (!thread_.joinable()) return true;
    ctx_.stop->set();
    // std::thread::join takes no timeout, so the join runs in a helper task whose future can be
    // waited on for a limited time.
    auto joined = std::async(std::launch::async, [this] { thread_.join(); });
    return joined.wait_for(5s) == std::future_status::ready;
  }
  // Other levels are left out so that tests can compare the complete list of warnings without
  // depending on informational lines.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines())
      if (line.level == log::Level::Warn) out.push_back(line.message);
    return out;
  }
  void TearDown() override {
    // The thread has to be gone before the base class resets the desktop and the endpoints it is
    // using. Destroying a std::thread that is still joinable would also terminate the test
    // program.
    EXPECT_TRUE(stop());
    test::AudioDesktop::TearDown();
  }

  // Constructed with the fixture, so it is already listening when the thread writes its first
  // line.
  test::LogCapture logs_;
  SourceContext ctx_;
  std::thread thread_;
};

TEST_F(MicThread, AMissingMicrophoneIsReportedOnceAndPluggingOneInStartsTheStream) {
  // With no endpoint at all, the fallback to the default fails too, which gives the "not
  // available" text expected below. The real clock is kept because the thread has to live through
  // its own retry waits.
  use_desktop({{"audio_endpoints", json::array()}}, false);
  settings::AudioCaptureConfig config;
  config.mic_device_id = "usb-mic";
  // Every attempt asks for the configured device first: three failed lookups, three attempts.
  platform::sim::inject_failure("IMMDeviceEnumerator::GetDevice", platform::E_FAIL, 3);
  start(config);
  // The pending count reaches 0 only on the third lookup, so the single warning checked next
  // stands for repeated attempts with the same failure and not for one attempt.
  ASSERT_TRUE(eventually([] { return platform::sim::pending_failures("IMMDeviceEnumerator::GetDevice") == 0; }));
  const std::string interrupted = "WASAPI mic stream interrupted (Audio endpoint not available); retrying shortly";
  EXPECT_EQ(warnings(), std::vector<std::string>{interrupted});

  // Added as a non-default endpoint, so samples can only arrive if the thread looks up its
  // configured id again on a later attempt; the default fallback would still find nothing.
  control({{"op", "audio_endpoint"}, {"endpoint", endpoint_json("usb-mic", "capture", kStereo, sine(440, 0.5), false)}});
  ASSERT_TRUE(eventually([&] { return ctx_.queue->size() > 0; }));

  // Unplugged while streaming: the stream ends and the thread falls back to waiting.
  control({{"op", "audio_endpoint"}, {"id", "usb-mic"}, {"state", "unplugged"}});
  // Losing a running stream is a new interruption and gets its own warning, although the earlier
  // failure was reported only once.
  ASSERT_TRUE(eventually([&] { return warnings().size() >= 2; }));
  const auto lost = platform::system_error_text(platform::AUDCLNT_E_DEVICE_INVALIDATED);
  // The device can go between the size query and the buffer: either call reports it.
  EXPECT_THAT(warnings()[1], ::testing::AnyOf("WASAPI mic stream interrupted (GetNextPacketSize: " + lost + "); retrying shortly",
                                              "WASAPI mic stream interrupted (GetBuffer: " + lost + "); retrying shortly"));
  EXPECT_TRUE(stop());
}

TEST_F(MicThread, ChangingTheDeviceReopensWithoutClearingTheQueueAndDisablingIdles) {
  use_desktop({{"audio_endpoints",
                {endpoint_json("mic-a", "capture", kStereo, sine(440, 0.5)),
                 endpoint_json("mic-b", "capture", kStereo, sine(880, 0.5), false)}}},
              false);
  settings::AudioCaptureConfig config;
  // No device id is set yet, so the thread opens the default, "mic-a". The change to "mic-b" below
  // must therefore be picked up by a thread that is already streaming.
  start(config);
  ASSERT_TRUE(eventually([] { return platform::sim::open_capture_streams("mic-a") == 1; }));
  ASSERT_TRUE(eventually([&] { return ctx_.queue->size() > 0; }));
  config.mic_device_id = "mic-b";
  ctx_.config->set(config);
  ASSERT_TRUE(eventually([] { return platform::sim::open_capture_streams("mic-b") == 1; }));
  // Checked without polling: by the time the new stream is open, the old one must already be
  // closed, so the two are not left running side by side.
  EXPECT_EQ(platform::sim::open_capture_streams("mic-a"), 0);
  config.mic_enabled = false;
  ctx_.config->set(config);
  // Disabling has two effects, and both are awaited together: the stream is closed and samples
  // still queued are thrown away, so none of them are mixed later.
  ASSERT_TRUE(eventually([&] { return ctx_.queue->size() == 0 && platform::sim::open_capture_streams("mic-b") == 0; }));
  // Neither a device change nor disabling counts as an interruption, so nothing is logged at
  // warning level.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(MicThread, StopEndsABackOffAtOnce) {
  use_desktop({{"audio_endpoints", json::array()}}, false);
  platform::sim::inject_failure("IMMDeviceEnumerator::GetDevice", platform::E_FAIL, 1);
  settings::AudioCaptureConfig config;
  config.mic_device_id = "gone";
  start(config);
  // Once the injected failure is used up, the thread has made its first attempt and has no
  // endpoint to open, so the stop below meets it on its way into the back-off or already waiting
  // there.
  ASSERT_TRUE(eventually([] { return platform::sim::pending_failures("IMMDeviceEnumerator::GetDevice") == 0; }));
  EXPECT_TRUE(stop());
}

class ProcessLoopback : public test::AudioDesktop {
 protected:
  void SetUp() override {
    // The order and spelling matter: DiscordPTB is listed before Discord, the game's image is in
    // upper case, and the only audio session belongs to pid 200. A test that sees samples
    // therefore knows they came from that process.
    use_desktop(
        {{"processes",
          {{{"pid", 100}, {"image", "C:\\Games\\GAME.EXE"}},
           {{"pid", 200}, {"image", "C:\\Users\\P\\AppData\\Local\\DiscordPTB\\app-1.0\\DiscordPTB.exe"}},
           {{"pid", 210}, {"image", "C:\\Users\\P\\AppData\\Local\\Discord\\app-1.0\\Discord.exe"}},
           {{"pid", 300}, {"image", "C:\\Program Files\\Google\\Chrome\\chrome.exe"}},
           {{"pid", 400}, {"image", "C:\\Windows\\explorer.exe"}}}},
         {"windows",
          {{{"title", "Chrome"}, {"pid", 300}, {"rect", {{"width", 800}, {"height", 600}}}},
           {{"title", "Explorer"}, {"pid", 400}, {"rect", {{"width", 800}, {"height", 600}}}}}},
         {"audio_endpoints",
          {{{"id", "speakers"}, {"default", true}, {"sessions", {{{"pid", 200}, {"signal", sine(440, 0.5)}}}}}}}},
        false);
  }
};

TEST_F(ProcessLoopback, TargetsFollowTheConfiguredNameOrTheForegroundOrTheDiscordClient) {
  settings::AudioCaptureConfig c;
  c.game_process = "game.exe";
  // The configured name is matched against the image's file name without regard to case, but as a
  // whole: "game.exe" finds GAME.EXE, while "game" without the extension finds nothing.
  EXPECT_EQ(resolve_loopback_target(true, c), 100u);
  c.game_process = "game";
  EXPECT_EQ(resolve_loopback_target(true, c), std::nullopt);
  // Blanks and case are ignored in "auto" as well. It selects the process of the front window, so
  // the result changes from 300 to none when Explorer, pid 400, comes to the front: the shell is
  // not taken as a game.
  c.game_process = " Auto ";
  control({{"op", "front"}, {"window", "Chrome"}});
  EXPECT_EQ(resolve_loopback_target(true, c), 300u);
  control({{"op", "front"}, {"window", "Explorer"}});
  EXPECT_EQ(resolve_loopback_target(true, c), std::nullopt);
  // Discord: the first of the client's names in the system's order.
  EXPECT_EQ(resolve_loopback_target(false, c), 200u);
  // An explicit name narrows the choice to that executable, so pid 200 is passed over although it
  // comes first.
  c.discord_process = "discord.EXE";
  EXPECT_EQ(resolve_loopback_target(false, c), 210u);
  // A process list that cannot be read gives no target, the same result as a process that is not
  // running.
  platform::sim::inject_failure("EnumProcesses", platform::E_FAIL);
  EXPECT_EQ(resolve_loopback_target(false, c), std::nullopt);
}

TEST_F(ProcessLoopback, DiscordIsCapturedOnlyWhileDesktopCaptureIsOff) {
  settings::AudioCaptureConfig config;
  config.discord_enabled = true;
  SourceContext ctx{std::make_shared<StopFlag>(),
                    std::make_shared<runtime::SharedGuarded<settings::AudioCaptureConfig>>(config),
                    std::make_shared<SampleQueue>()};
  // Desktop capture on: no activation is even tried.
  platform::sim::inject_failure("ActivateAudioInterfaceAsync", platform::E_FAIL);
  std::thread thread([ctx] { run_process_loopback(false, ctx); });
  // Polling cannot show that something does not happen, so the test gives the thread a fixed time
  // and then checks that the injected failure is still unused. One activation attempt would have
  // brought the count to 0.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(platform::sim::pending_failures("ActivateAudioInterfaceAsync"), 1);
  EXPECT_EQ(ctx.queue->size(), 0u);
  // Must come before the config change, or the first permitted activation would fail on the
  // leftover injection.
  platform::sim::clear_failures();

  config.desktop_enabled = false;
  ctx.config->set(config);
  EXPECT_TRUE(eventually([&] { return ctx.queue->size() > 0; }));
  config.desktop_enabled = true;
  ctx.config->set(config);
  // Turning desktop capture back on also empties the queue, so what was taken from Discord before
  // the change is not mixed on top of the desktop sound.
  EXPECT_TRUE(eventually([&] { return ctx.queue->size() == 0; }));
  ctx.stop->set();
  thread.join();
}

TEST_F(ProcessLoopback, AnActivationThatNeverCompletesTimesOutAndTheNextAttemptFollows) {
  test::LogCapture logs;
  // The line this test looks for is written at debug level, which spdlog's default level would
  // drop.
  spdlog::default_logger()->set_level(spdlog::level::debug);
  settings::AudioCaptureConfig config;
  config.desktop_enabled = false;
  config.discord_enabled = true;
  SourceContext ctx{std::make_shared<StopFlag>(),
                    std::make_shared<runtime::SharedGuarded<settings::AudioCaptureConfig>>(config),
                    std::make_shared<SampleQueue>()};
  // The code is S_OK because no error is to be reported: the completion is simply held back once,
  // and the thread has to give up by its own timeout.
  platform::sim::inject_failure("ActivateCompleted", platform::S_OK);
  std::thread thread([ctx] { run_process_loopback(false, ctx); });
  // Samples can only come from the second attempt, as the first never got a stream.
  EXPECT_TRUE(eventually([&] { return ctx.queue->size() > 0; }));
  ctx.stop->set();
  thread.join();
  std::vector<std::string> debug;
  for (const auto& line : logs.lines())
    if (line.level == log::Level::Debug) debug.push_back(line.message);
  // Read after the join, so the list is final. Exactly one line means that neither the successful
  // second attempt nor the stop added a debug message.
  EXPECT_EQ(debug, std::vector<std::string>{"Process loopback (200) ended: Process loopback activation timed out"});
}

TEST(StopFlagWaits, ASleepEndsWhenTheFlagIsSet) {
  StopFlag stop;
  auto sleeper = std::async(std::launch::async, [&] { return stop.sleep_for(30s); });
  // The flag may be set before or after the other thread starts to sleep; the result must be the
  // same in both orders.
  stop.set();
  // The limit of 10 s is well below the 30 s sleep, so a sleep that merely runs out cannot pass.
  // The returned true means the flag was set, and a sleep begun afterwards returns true as well.
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  EXPECT_TRUE(stop.sleep_for(30s));
}

class AudioCaptureRun : public test::AudioDesktop {};

TEST_F(AudioCaptureRun, StartFeedsTheRingAndSetsItsBitrateStopJoinsAllThreads) {
  // There is no capture endpoint, so the microphone queue stays empty. The mixer does not wait for
  // a source that has delivered nothing, and the ring fills all the same.
  use_desktop({{"audio_endpoints", {endpoint_json("speakers", "render", kStereo, sine(1000, 0.5))}}}, false);
  auto ring = std::make_shared<GopRingBuffer>(60);
  settings::AudioCaptureConfig config;
  config.bitrate_kbps = 128;
  auto capture = start_audio_capture(config, ring, std::chrono::steady_clock::now());
  EXPECT_EQ(ring->snapshot_ring().audio_bitrate_bps, 128000u);
  // Four source threads, an endpoint and a process loopback pair, plus the mixer.
  EXPECT_EQ(capture.threads.size(), 5u);
  // Each chunk covers 1024 samples, or 21.3 ms at 48 kHz, so ten chunks need a little over 200 ms
  // of real time.
  ASSERT_TRUE(eventually([&] { return ring->snapshot_ring().audio.size() >= 10; }));
  config.bitrate_kbps = 160;
  update_audio_settings(capture, config, *ring);
  EXPECT_EQ(ring->snapshot_ring().audio_bitrate_bps, 160000u);
  stop_audio_capture(capture);
  EXPECT_TRUE(capture.threads.empty());
  // A second stop finds no threads left to join and must do nothing.
  stop_audio_capture(capture);
}

TEST_F(AudioCaptureRun, AMixerThatCannotStartLeavesTheRunWithoutAudioAndSaysWhy) {
  const auto code = platform::E_FAIL;
  const std::pair<const char*, std::string> cases[] = {
      {"MFStartup", "MFStartup for AAC audio failed: " + platform::system_error_text(code)},
      {"CoCreateInstance(AACMFTEncoder)",
       "AAC encoder init failed (continuing video-only): CoCreateInstance AAC MFT: " + platform::system_error_text(code)},
  };
  for (const auto& [call, warning] : cases) {
    test::LogCapture logs;
    platform::sim::inject_failure(call, code);
    auto ring = std::make_shared<GopRingBuffer>(60);
    MixerContext ctx{std::make_shared<StopFlag>(),
                     std::make_shared<runtime::SharedGuarded<settings::AudioCaptureConfig>>(),
                     ring,
                     std::chrono::steady_clock::now(),
                     nullptr,
                     {}};
    // Called on the test's own thread with a stop flag that is never set, so the test would hang
    // here if the mixer entered its loop after a failed start.
    run_audio_mixer(ctx);  // returns at once
    EXPECT_TRUE(ring->snapshot_ring().audio.empty());
    // Lines of all levels are counted, so the failure is reported once and nothing else is logged.
    // The assertion also guards the two index accesses below.
    ASSERT_EQ(logs.lines().size(), 1u) << call;
    EXPECT_EQ(logs.lines()[0].message, warning);
    EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
  }
}

}  // namespace
}  // namespace orvex::replay::audio
