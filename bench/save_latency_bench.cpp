// The time from the replay hotkey to the "replay-saved" event a page receives, beside `cp` of
// the clip just saved into a new file, kept as the clips are (the floor for writing its bytes). The program runs on a virtual
// desktop of a changing monitor and a playing speaker with no game in front (a game would
// have the overlay arm a buffer of its own, which may replace this one) with the built-in
// profile (1080p60, 20 Mb/s, a 60 s buffer), filled for 31 s first so that Alt+F10 saves a
// whole 30 s clip. Each round presses Alt+F10 through the desktop's control socket and waits
// for the event on a WebSocket to the main window, as the pages get it. With `--before=PATH`
// a second program (another build) runs beside it; each round measures every side in turn
// (the order rotating), and the ratios of each round (ours / cp, before / cp, ours / before)
// are printed as their minimum and median, with the machine's load at the start and end.
//
// Options: --app=PATH (default: this build's program) --before=PATH --rounds=R (default 11)
// --fill=S (seconds the buffer fills first, default 31)
// Single-threaded: the WebSockets run on this thread's GLib context.
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A WebSocket to one window of the program, as a page holds it: notes when the first
// "replay-saved" event after `expect()` arrives.
class EventSocket {
 public:
  EventSocket(int port, const std::string& token)
      : session_(soup_session_new()), tick_(g_timeout_add(100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {
    const auto url = fmt::format("http://127.0.0.1:{}/ws?window=main", port);
    const auto origin = fmt::format("http://127.0.0.1:{}", port);
    msg_ = soup_message_new("GET", url.c_str());
    soup_message_headers_append(soup_message_get_request_headers(msg_), "X-Orvex-Token", token.c_str());
    soup_session_websocket_connect_async(
        session_, msg_, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<EventSocket*>(data);
          self->ws_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
          self->connected_ = true;
        },
        this);
    iterate_until([this] { return connected_; }, "the WebSocket was not answered");
    if (ws_ == nullptr) throw std::runtime_error("the WebSocket was refused");
    soup_websocket_connection_set_max_incoming_payload_size(ws_, 0);
    g_signal_connect(ws_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
                       auto* self = static_cast<EventSocket*>(data);
                       gsize size = 0;
                       const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                       if (std::string_view(text, size).find("\"replay-saved\"") != std::string_view::npos &&
                           !self->saved_)
                         self->saved_ = Clock::now();
                     }),
                     this);
  }
  ~EventSocket() {
    g_source_remove(tick_);
    if (ws_ != nullptr) g_object_unref(ws_);
    g_object_unref(msg_);
    g_object_unref(session_);
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  void expect() { saved_.reset(); }
  // When the event arrived (bounded: 30 s).
  Clock::time_point wait_saved() {
    iterate_until([this] { return saved_.has_value(); }, "no \"replay-saved\" 30 s after the hotkey");
    return *saved_;
  }

 private:
  // The context wakes at least every 100 ms (`tick_`), so the bound is looked at.
  static void iterate_until(const std::function<bool()>& done, const char* failure) {
    const auto deadline = Clock::now() + 30s;
    while (!done()) {
      if (Clock::now() > deadline) throw std::runtime_error(failure);
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  SoupSession* session_;
  guint tick_;
  SoupMessage* msg_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  bool connected_ = false;
  std::optional<Clock::time_point> saved_;
};

// One program with its buffer armed on the built-in profile, its control line and its
// event socket open.
class Saver {
 public:
  explicit Saver(const fs::path& binary)
      : app_({.args = {"--skip-update"}, .env = {orvex::test::quiet_desktop()}, .binary = binary}),
        clips_(app_.sandbox() / "clips") {
    const nlohmann::json config = {
        {"resolution", "P1080"},      {"framerate", "Fps60"},
        {"bitrate_mbps", 20},         {"buffer_duration_secs", 60},
        {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
        {"output_directory", clips_.string()}};
    if (app_.invoke("start_replay_buffer", {{"config", config}}).status != 200) {
      throw std::runtime_error(binary.string() + " did not arm its buffer");
    }
    control_ = std::make_unique<ControlLine>(app_.run_file().value("control_socket", nlohmann::json()).get<std::string>());
    events_ = std::make_unique<EventSocket>(app_.run_file().value("port", 0), app_.run_file().value("token", ""));
    if (!app_.wait_buffered(1)) {
      throw std::runtime_error(binary.string() + " buffered no pictures");
    }
  }

  // Milliseconds from the press to the "replay-saved" event.
  double save() {
    std::this_thread::sleep_for(700ms);  // past the listener's quiet time after a match
    events_->expect();
    const auto pressed = Clock::now();
    control_->ask({{"op", "key_chord"}, {"keys", {"Alt", "F10"}}});
    const double ms = std::chrono::duration<double, std::milli>(events_->wait_saved() - pressed).count();
    auto clips = clips_in(clips_);
    if (clips.empty()) throw std::runtime_error("an event came, but no clip:\n" + app_.out() + app_.err());
    std::ranges::sort(clips, {}, [](const fs::path& p) { return fs::last_write_time(p); });
    newest_ = clips.back();
    return ms;
  }

  const fs::path& newest() const { return newest_; }

 private:
  AppProcess app_;
  fs::path clips_;
  std::unique_ptr<ControlLine> control_;
  std::unique_ptr<EventSocket> events_;
  fs::path newest_;
};

// The copies cp makes, kept (each in a fresh file) until the bench ends, as the saves' clips
// are: a copy removed at once would leave its freed pages to the next one, which then writes
// into memory just given back while every save writes into memory taken anew (on this kind
// of virtual machine, pages the host has taken back cost a fault each when next written).
class Copies {
 public:
  Copies() : folder_(fs::temp_directory_path() / fmt::format("orvex-save-bench-{}", ::getpid())) {
    fs::create_directories(folder_);
  }
  ~Copies() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // Milliseconds cp takes to copy `file` into a new file.
  double copy_ms(const fs::path& file) {
    const auto target = folder_ / fmt::format("copy-{}.mp4", made_++);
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
    return ms_since(start);
  }

 private:
  fs::path folder_;
  int made_ = 0;
};

}  // namespace

std::string load_average() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

// The ratio of two sides round by round (the rounds paired: both met the same moment).
Side paired(const std::string& name, const Side& ours, const Side& theirs) {
  Side ratio{name, {}, {}};
  for (std::size_t r = 0; r < ours.values.size() && r < theirs.values.size(); ++r)
    ratio.values.push_back(ours.values[r] / theirs.values[r]);
  return ratio;
}

// A failure is thrown to main, not ended with exit() on the spot: unwinding ends the programs
// started so far, which would otherwise run on after the bench.
int run(int argc, char** argv) {
  const int rounds = orvex::bench::int_flag(argc, argv, "rounds", 11);
  const int fill = orvex::bench::int_flag(argc, argv, "fill", 31);
  const fs::path app = string_flag(argc, argv, "app").value_or(orvex::test::app_binary().string());
  const auto before_app = string_flag(argc, argv, "before");

  Saver saver(app);
  std::unique_ptr<Saver> before;
  if (before_app) before = std::make_unique<Saver>(*before_app);
  std::this_thread::sleep_for(std::chrono::seconds(fill));

  Copies copies;
  const std::string load_at_start = load_average();
  std::vector<Side> sides;
  sides.push_back({"hotkey to saved", [&] { return saver.save(); }, {}});
  if (before) sides.push_back({"hotkey to saved (before)", [&] { return before->save(); }, {}});
  sides.push_back({"cp of the clip", [&] {
                     if (saver.newest().empty()) saver.save();
                     return copies.copy_ms(saver.newest());
                   }, {}});
  orvex::bench::race(sides, rounds);

  std::printf("load (1, 5, 15 min) at the start: %s\n              at the end:   %s\n", load_at_start.c_str(),
              load_average().c_str());
  std::printf("clip: %s, %.1f MB\n", saver.newest().filename().c_str(),
              static_cast<double>(fs::file_size(saver.newest())) / 1e6);
  std::printf("%-34s %10s %10s\n", "side", "min ms", "median ms");
  for (const auto& side : sides) std::printf("%-34s %10.1f %10.1f\n", side.name.c_str(), side.min(), side.median());
  std::vector<Side> ratios = {paired("hotkey to saved / cp", sides.front(), sides.back())};
  if (before) {
    ratios.push_back(paired("hotkey to saved (before) / cp", sides[1], sides.back()));
    ratios.push_back(paired("hotkey to saved, now / before", sides[0], sides[1]));
  }
  std::printf("%-34s %10s %10s   (paired by round, %d rounds)\n", "ratio", "min", "median", rounds);
  for (const auto& ratio : ratios)
    std::printf("%-34s %10.2f %10.2f\n", ratio.name.c_str(), ratio.min(), ratio.median());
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
