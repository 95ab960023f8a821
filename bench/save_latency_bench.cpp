// The time from the replay hotkey to the saved clip on the real binary, beside `cp` of that
// clip (the floor for writing its bytes): the program runs on a virtual desktop of a changing
// monitor and a playing speaker with no game in front (a game would have the overlay arm a
// buffer of its own, which may replace this one) with a 30 s buffer at 720p30; each round presses
// Alt+F10 through the desktop's control socket and watches the clips folder (a clip appears
// there by a rename, whole) every millisecond. With `--before=PATH` a second program (another
// build) runs beside it and the rounds alternate between them, so that both meet the same
// machine. Each side's minimum and median are printed (ms), and the ratios of the medians.
//
// Options: --app=PATH (default: this build's program) --before=PATH --rounds=R (default 11)
// --fill=S (seconds the buffer fills first, default 6)
// Single-threaded.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/harness.hpp"
#include "side_by_side.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvex::bench::Side;
using orvex::test::AppProcess;
using orvex::test::ControlLine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<std::string> string_flag(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::string(argv[i] + prefix.size());
  return std::nullopt;
}

std::vector<fs::path> clips_in(const fs::path& folder) {
  std::vector<fs::path> clips;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().extension() == ".mp4") clips.push_back(entry.path());
  return clips;
}

// One program with its buffer armed and its control line open.
class Saver {
 public:
  explicit Saver(const fs::path& binary)
      : app_({.args = {"--skip-update"}, .env = {orvex::test::quiet_desktop()}, .binary = binary}),
        clips_(app_.sandbox() / "clips") {
    const nlohmann::json config = {
        {"resolution", "P720"},       {"framerate", "Fps30"},
        {"bitrate_mbps", 10},         {"buffer_duration_secs", 30},
        {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
        {"output_directory", clips_.string()}};
    if (app_.invoke("start_replay_buffer", {{"config", config}}).status != 200) {
      throw std::runtime_error(binary.string() + " did not arm its buffer");
    }
    control_ = std::make_unique<ControlLine>(app_.run_file().value("control_socket", nlohmann::json()).get<std::string>());
    if (!app_.wait_buffered(1)) {
      throw std::runtime_error(binary.string() + " buffered no pictures");
    }
  }

  // Milliseconds from the press to the clip in the folder.
  double save() {
    std::this_thread::sleep_for(700ms);  // past the listener's quiet time after a match
    const auto before = clips_in(clips_).size();
    const auto pressed = Clock::now();
    control_->ask({{"op", "key_chord"}, {"keys", {"Alt", "F10"}}});
    for (;;) {
      auto clips = clips_in(clips_);
      if (clips.size() > before) {
        const double ms = ms_since(pressed);
        std::ranges::sort(clips, {}, [](const fs::path& p) { return fs::last_write_time(p); });
        newest_ = clips.back();
        return ms;
      }
      if (ms_since(pressed) > 30'000) {
        throw std::runtime_error("no clip 30 s after the hotkey; the program wrote:\n" + app_.out() + app_.err());
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const fs::path& newest() const { return newest_; }

 private:
  AppProcess app_;
  fs::path clips_;
  std::unique_ptr<ControlLine> control_;
  fs::path newest_;
};

double copy_ms(const fs::path& file) {
  const auto target = fs::temp_directory_path() / fmt::format("orvex-save-bench-{}.mp4", ::getpid());
  std::vector<std::string> args = {"cp", file.string(), target.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("cp failed");
  }
  const double ms = ms_since(start);
  fs::remove(target);
  return ms;
}

}  // namespace

// A failure is thrown to main, not ended with exit() on the spot: unwinding ends the programs
// started so far, which would otherwise run on after the bench.
int run(int argc, char** argv) {
  const int rounds = orvex::bench::int_flag(argc, argv, "rounds", 11);
  const int fill = orvex::bench::int_flag(argc, argv, "fill", 6);
  const fs::path app = string_flag(argc, argv, "app").value_or(orvex::test::app_binary().string());
  const auto before_app = string_flag(argc, argv, "before");

  Saver saver(app);
  std::unique_ptr<Saver> before;
  if (before_app) before = std::make_unique<Saver>(*before_app);
  std::this_thread::sleep_for(std::chrono::seconds(fill));

  std::vector<Side> sides;
  sides.push_back({"hotkey to saved", [&] { return saver.save(); }, {}});
  if (before) sides.push_back({"hotkey to saved (before)", [&] { return before->save(); }, {}});
  sides.push_back({"cp of the clip", [&] {
                     if (saver.newest().empty()) saver.save();
                     return copy_ms(saver.newest());
                   }, {}});
  orvex::bench::race(sides, rounds);

  std::printf("%-26s %10s %10s\n", "side", "min ms", "median ms");
  for (const auto& side : sides) std::printf("%-26s %10.1f %10.1f\n", side.name.c_str(), side.min(), side.median());
  const auto& cp = sides.back();
  std::printf("hotkey to saved / cp (medians): %.2f\n", sides[0].median() / cp.median());
  if (before) {
    std::printf("hotkey to saved (before) / cp (medians): %.2f\n", sides[1].median() / cp.median());
    std::printf("hotkey to saved, now / before (medians): %.2f (%+.1f ms)\n", sides[0].median() / sides[1].median(),
                sides[0].median() - sides[1].median());
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
