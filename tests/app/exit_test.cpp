// How the process ends: clip writes in flight are drained (a real clip save among them, and
// one on a slow disk that takes longer than the idle limit), a share upload's transfer ends
// with it, and a signal takes the same way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "framework/test/test_host.hpp"
#include "library/share_upload.hpp"
#include "replay/actions/save_replay.hpp"
#include "replay/clip/media_fixture.hpp"
#include "replay/clip/output_file.hpp"
#include "runtime/drain_group.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace orvex::app {
namespace {

std::filesystem::path scratch_file() {
  const auto path = std::filesystem::temp_directory_path() / ("orvex-exit-" + std::to_string(getpid()) + ".bin");
  std::filesystem::remove(path);
  return path;
}

// A clip write in flight: it ends 300 ms from now with a complete file at `path`.
void start_clip_write(const std::filesystem::path& path) {
  auto guard = runtime::clip_writes().enter();
  if (!guard) _exit(3);
  std::thread([path, g = std::move(*guard)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
    auto done = std::move(g);
  }).detach();
}

// Runs `child` in a forked process and checks that it exits with `code` after the clip
// write it started has completed its file.
template <class F>
void expect_exit_after_write(const std::filesystem::path& path, int code, F child) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), code);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
  std::filesystem::remove(path);
}

// Exit waits for a clip write that is still in flight, so the file is complete.
TEST(Exit, WaitsForClipWritesInFlightBeforeEnding) {
  const auto path = scratch_file();
  expect_exit_after_write(path, 7, [&] {
    start_clip_write(path);
    exit_process(7);
  });
}

// A host that, once attached, starts a clip write and has the process sent SIGTERM.
class TerminatedHost final : public framework::test::TestHost {
 public:
  explicit TerminatedHost(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> attach(framework::App& app) override {
    start_clip_write(path_);
    kill(getpid(), SIGTERM);
    return TestHost::attach(app);
  }

 private:
  std::filesystem::path path_;
};

// SIGTERM ends the whole program as closing "main" does: code 0, writes drained.
TEST(Exit, SigtermEndsTheProgramWithCodeZeroAfterTheWriteInFlight) {
  const auto path = scratch_file();
  expect_exit_after_write(path, 0, [&] {
    Startup startup{build_app_context, [&]() -> std::expected<std::unique_ptr<framework::Host>, std::string> {
                      return std::make_unique<TerminatedHost>(path);
                    }};
    exit_process(run(startup));
  });
}

// A ring of a real clip's units, each grown by a 1 MiB filler NAL unit (which decoders skip),
// so that writing its clip takes a while.
std::shared_ptr<replay::GopRingBuffer> heavy_ring(const test::VideoStream& video) {
  constexpr std::uint32_t kFiller = 1 << 20;
  auto ring = replay::new_gop_ring_buffer(180);
  ring->set_codec_headers(video.headers);
  for (auto unit : video.units) {
    replay::Bytes bytes = *unit.data;
    for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(kFiller >> shift));
    bytes.push_back(0x0C);
    bytes.insert(bytes.end(), kFiller - 2, 0xFF);
    bytes.push_back(0x80);
    unit.data = replay::share_bytes(std::move(bytes));
    ring->push_video_unit(unit);
  }
  return ring;
}

bool holds_hidden_file(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(".")) return true;
  return false;
}

// A slow disk: each write call of a clip takes 100 ms a megabyte (most calls carry 8 MiB).
void slow_disk(std::size_t bytes) { std::this_thread::sleep_for(std::chrono::microseconds(bytes / 10)); }

// Set once the test has seen the save's hidden file. The save's writes wait for it, so the exit
// comes while the clip is written however late the watching thread gets the processor (on a
// busy machine a whole fast save could begin and end between two of its looks).
std::atomic<bool> hidden_file_seen{false};

void once_seen(std::size_t) {
  while (!hidden_file_seen.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void once_seen_on_a_slow_disk(std::size_t bytes) {
  once_seen(bytes);
  slow_disk(bytes);
}

// Exit while a clip save is writing its file (as closing "main" or SIGTERM would, both end
// in exit_process) ends once the clip is whole, and no hidden temporary file stays in the
// clips folder. On the slow disk the write takes about 12 s, well past the 5 s that exit
// waits without progress, but shows progress every call.
void expect_exit_after_whole_clip(bool slow) {
  const auto video = test::make_h264(test::fresh_dir("exit-media"), 4, 30, 30);
  const auto folder = test::fresh_dir("exit-clips");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    replay::clip::set_write_pause_for_tests(slow ? &once_seen_on_a_slow_disk : &once_seen);
    auto* rt = new runtime::Runtime();
    auto* state = new replay::RirovadUrezovOtate();
    auto saving = replay::actions::save_replay_from(*rt, *state, {heavy_ring(video), folder}, std::nullopt, false);
    asio::co_spawn(rt->executor(), std::move(saving), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds_hidden_file(folder) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!holds_hidden_file(folder)) _exit(4);  // the save never began writing
    hidden_file_seen = true;
    exit_process(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "4: the save never began writing";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("Replay_") && names[0].ends_with(".mp4")) << names[0];
  const auto info = test::probe(folder / names[0]);
  EXPECT_EQ(info["streams"][0]["nb_frames"], std::to_string(video.units.size()));
}

TEST(Exit, ExitDuringAClipSaveEndsOnceTheClipIsWhole) { expect_exit_after_whole_clip(false); }

TEST(Exit, ExitWaitsForALargeSaveOnASlowDiskWhileItProgresses) { expect_exit_after_whole_clip(true); }

// True while `pid` names a live process (a zombie that nobody reaps counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

// A share upload whose transfer is under way when the program exits: the transfer (a curl
// stand-in that would take a minute, in a session of its own as every helper) ends with
// the program instead of sending the clip to a host whose link nobody would get.
TEST(Exit, ExitEndsAShareUploadInFlight) {
  const auto dir = test::fresh_dir("exit-upload");
  const auto clips = dir / "clips";
  std::filesystem::create_directories(clips);
  const auto clip = clips / "Clip_30s_1.mp4";
  orvex::test::write_file(clip, "mp4 bytes");
  const auto pid_file = dir / "curl.pid";
  library::ShareUploadOptions options{(dir / "curl").string(), {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"}};
  orvex::test::write_file(options.curl, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                                            ".tmp' '" + pid_file.string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(options.curl, std::filesystem::perms::owner_all);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::thread([&] {
      const std::vector<std::filesystem::path> folders{clips};
      (void)library::upload_clip_for_sharing(clip.string(), folders, options);
    }).detach();
    if (!orvex::test::eventually([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(30))) _exit(4);
    exit_process(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "4: the upload never started its transfer";
  pid_t curl = 0;
  std::ifstream(pid_file) >> curl;
  ASSERT_GT(curl, 0);
  const bool ended = orvex::test::eventually([&] { return !alive(curl); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
  if (!ended) ::kill(-curl, SIGKILL);
  EXPECT_TRUE(ended) << "the transfer outlived the program";
}

}  // namespace
}  // namespace orvex::app
