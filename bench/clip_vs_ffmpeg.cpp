// Clip writing and lossless trim side by side with what a user would run instead:
//   1. a clip of N s (default 180) of 1080p60 H.264 at 20 Mbps with AAC, written from a ring
//      snapshot whose every frame is its own payload (as the encoder leaves them), against
//      ffmpeg copying the same packets from an MP4 into an MP4 (`-c copy`, its copy loop
//      alone: the `rtime` of `-benchmark`, without its start-up and probing) and against
//      `cp` of the clip's bytes (the floor for writing that many bytes);
//   2. a trim of T s (default 60) out of a file of M s (default 600), against ffmpeg's
//      `-ss -to -c copy` copy loop and `cp` of the trimmed file's bytes.
// The sides run in turn, R rounds (default 5, the order rotating each round); each side's
// minimum and median are printed, and the ratios of the medians and of the minimums (below
// 1: ours is faster). The streams are 2 s of real x264 output (noise, so the encoder spends
// the whole bit rate) repeated to length. On a shared machine the figures are noisy: read
// the minimums beside the medians.
//
// Options: --write_seconds=N --source_seconds=M --trim_seconds=T --rounds=R --dir=PATH
// Single-threaded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "replay/clip/clip_writer.hpp"
#include "replay/clip/trim.hpp"
#include "replay/ring_buffer/annexb.hpp"
#include "side_by_side.hpp"

extern char** environ;

namespace {

using namespace orvex::replay;
using orvex::bench::Side;
namespace fs = std::filesystem;

constexpr int kBaseSeconds = 2;
constexpr int kFps = 60;

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `path` holding `times` copies of `bytes`.
void write_repeated(const fs::path& path, const Bytes& bytes, int times) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < times; ++i) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::size_t> access_unit_starts(const Bytes& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

std::vector<Bytes> adts_frames(const Bytes& b) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i + 7 <= b.size();) {
    std::size_t header = (b[i + 1] & 1) ? 7 : 9;
    std::size_t length = ((b[i + 3] & 3u) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5);
    if (length <= header || i + length > b.size()) break;
    frames.emplace_back(b.begin() + i + header, b.begin() + i + length);
    i += length;
  }
  return frames;
}

// The ring filled with `seconds` of the base streams repeated, every frame and audio chunk
// its own copy of the payload.
std::shared_ptr<GopRingBuffer> filled_ring(const Bytes& h264, const Bytes& aac, int seconds) {
  auto ring = new_gop_ring_buffer(seconds + 10);
  auto starts = access_unit_starts(h264);
  std::vector<LengthPrefixedUnit> base;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i)
    base.push_back(annexb_to_length_prefixed(std::span<const std::uint8_t>(h264).subspan(starts[i], starts[i + 1] - starts[i])));
  ring->set_codec_headers({*base.front().sps, *base.front().pps, 1920, 1080});
  std::uint64_t frame = 0;
  for (int loop = 0; loop < seconds / kBaseSeconds; ++loop)
    for (std::size_t i = 0; i < base.size(); ++i, ++frame) {
      std::uint64_t pts = frame * 1'000'000 / kFps;
      ring->push_video_unit({share_bytes(Bytes(base[i].data)), pts, pts, 1'000'000 / kFps, base[i].is_keyframe});
    }
  auto frames = adts_frames(aac);
  for (std::uint64_t n = 0; n * 1024 < std::uint64_t(seconds) * 48'000; ++n)
    ring->push_audio_chunk({share_bytes(Bytes(frames[n % frames.size()])), n * 1024 * 1'000'000 / 48'000, 1024});
  return ring;
}

double seconds_of(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first side against each other one.
void report(const std::string& what, const std::vector<Side>& sides) {
  std::printf("%s\n", what.c_str());
  for (const auto& side : sides)
    std::printf("  %-44s min %.3f s, median %.3f s (%zu runs)\n", side.name.c_str(), side.min(), side.median(),
                side.values.size());
  for (std::size_t i = 1; i < sides.size(); ++i)
    std::printf("  ratio %s / %s: median %.2f, min %.2f\n", sides[0].name.c_str(), sides[i].name.c_str(),
                sides[0].median() / sides[i].median(), sides[0].min() / sides[i].min());
}

// What a program wrote to its standard output and error; exits on a failure.
std::string run_output(const std::vector<std::string>& args) {
  auto log = fs::temp_directory_path() / fmt::format("orvex-clip-bench-{}.log", ::getpid());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int status = 0;
  bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) >= 0 &&
            WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(log);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(log);
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), text.c_str());
    std::exit(1);
  }
  return text;
}

// ffmpeg run with -benchmark: the real time of its copy loop, as it prints it ("rtime=").
double ffmpeg_copy_loop(std::vector<std::string> args) {
  // ffmpeg prints its bench line at the info level.
  if (auto level = std::ranges::find(args, "-v"); level != args.end() && level + 1 != args.end()) level[1] = "info";
  args.insert(args.begin() + 1, {"-benchmark", "-nostdin"});
  auto text = run_output(args);
  auto at = text.rfind("rtime=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "ffmpeg printed no rtime: %s\n", text.c_str());
    std::exit(1);
  }
  return std::atof(text.c_str() + at + 6);
}

double cp_time(const fs::path& from, const fs::path& to) {
  double t = seconds_of([&] { run({"cp", from.string(), to.string()}); });
  fs::remove(to);
  return t;
}

std::string first_line(const std::vector<std::string>& args) {
  auto text = run_output(args);
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  int write_seconds = orvex::bench::int_flag(argc, argv, "write_seconds", 180);
  int source_seconds = orvex::bench::int_flag(argc, argv, "source_seconds", 600);
  int trim_seconds = orvex::bench::int_flag(argc, argv, "trim_seconds", 60);
  int rounds = std::max(1, orvex::bench::int_flag(argc, argv, "rounds", 5));
  fs::path dir = fs::temp_directory_path() / fmt::format("orvex-clip-bench-{}", ::getpid());
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  fs::create_directories(dir);
  std::printf("peers: %s; %s\n", first_line({"ffmpeg", "-version"}).c_str(), first_line({"cp", "--version"}).c_str());
  std::printf("streams: 1920x1080 60 fps H.264 (x264 ultrafast, 20 Mbps, GOP 60, no B-frames) + AAC 48 kHz "
              "stereo 192 kbps; %d rounds, sides in rotating order; files in %s\n",
              rounds, dir.c_str());

  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-vf",
       "noise=alls=30:allf=t", "-t", std::to_string(kBaseSeconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
       "20M", "-maxrate", "20M", "-bufsize", "20M", "-g", "60", "-bf", "0", "-x264-params", "aud=1", "-f", "h264",
       (dir / "base.h264").string()});
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t",
       std::to_string(kBaseSeconds), "-c:a", "aac", "-b:a", "192k", "-f", "adts", (dir / "base.aac").string()});
  auto h264 = read_file(dir / "base.h264");
  auto aac = read_file(dir / "base.aac");

  // 1. The clip write. ffmpeg's input is our own clip of the ring: the same packets.
  auto ring = filled_ring(h264, aac, write_seconds);
  auto clips = dir / "clips";
  auto save = [&] {
    auto input = clip::cut_snapshot(ring->snapshot_ring(), std::nullopt, "Replay", clips);
    auto path = clip::write_clip_mp4(*input);
    if (!path) std::exit(1);
    return *path;
  };
  auto clip_file = dir / "clip.mp4";
  fs::rename(save(), clip_file);
  std::vector<Side> sides = {
      {"orvex save from the ring", [&] {
         fs::path written;
         double t = seconds_of([&] { written = save(); });
         fs::remove(written);
         return t;
       }},
      {"ffmpeg -c copy MP4 to MP4 (copy loop)", [&] {
         double t = ffmpeg_copy_loop({"ffmpeg", "-v", "error", "-y", "-i", clip_file.string(), "-map", "0", "-c",
                                      "copy", (dir / "ffmpeg.mp4").string()});
         fs::remove(dir / "ffmpeg.mp4");
         return t;
       }},
      {"cp of the clip's bytes", [&] { return cp_time(clip_file, dir / "cp.mp4"); }},
  };
  orvex::bench::race(sides, rounds);
  report(fmt::format("clip of {} s ({:.0f} MiB)", write_seconds, fs::file_size(clip_file) / 1048576.0), sides);
  ring.reset();
  fs::remove(clip_file);

  // 2. The trim, from a source muxed by ffmpeg.
  write_repeated(dir / "clip.h264", h264, source_seconds / kBaseSeconds);
  write_repeated(dir / "clip.aac", aac, source_seconds / kBaseSeconds);
  auto source = dir / "source.mp4";
  run({"ffmpeg", "-v", "error", "-y", "-framerate", "60", "-i", (dir / "clip.h264").string(), "-i",
       (dir / "clip.aac").string(), "-map", "0:v", "-map", "1:a", "-c", "copy", source.string()});
  fs::remove(dir / "clip.h264");
  fs::remove(dir / "clip.aac");
  double start = source_seconds / 2.0, end = start + trim_seconds;
  auto trimmed = dir / "trimmed";
  fs::create_directories(trimmed);
  auto trim = [&] {
    auto path = clip::export_trimmed_mp4({source.string(), start, end, trimmed.string(), "bench"});
    if (!path) std::exit(1);
    return fs::path(*path);
  };
  auto trim_file = dir / "trim.mp4";
  fs::rename(trim(), trim_file);
  sides = {
      {"orvex trim", [&] {
         fs::path written;
         double t = seconds_of([&] { written = trim(); });
         fs::remove(written);
         return t;
       }},
      {"ffmpeg -ss -to -c copy (copy loop)", [&] {
         double t = ffmpeg_copy_loop({"ffmpeg", "-v", "error", "-y", "-ss", fmt::format("{}", start), "-to",
                                      fmt::format("{}", end), "-i", source.string(), "-map", "0", "-c", "copy",
                                      (dir / "ffmpeg-trim.mp4").string()});
         fs::remove(dir / "ffmpeg-trim.mp4");
         return t;
       }},
      {"cp of the trimmed file's bytes", [&] { return cp_time(trim_file, dir / "cp-trim.mp4"); }},
  };
  orvex::bench::race(sides, rounds);
  report(fmt::format("trim of {} s out of {} s ({:.0f} MiB out)", trim_seconds, source_seconds,
                     fs::file_size(trim_file) / 1048576.0),
         sides);
  fs::remove_all(dir);
  return 0;
}
