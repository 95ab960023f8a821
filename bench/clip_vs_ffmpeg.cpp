// Clip writing and lossless trim against ffmpeg, the tool a user would run instead:
//   1. a clip of N s (default 180) of 1080p60 H.264 at 20 Mbps with AAC, written from a ring
//      snapshot, against `ffmpeg -c copy` muxing the same streams into MP4;
//   2. a trim of 60 s out of a file of M s (default 600), against `ffmpeg -ss -to -c copy`.
// Each side runs three times, alternating; the medians and their ratio are printed (below
// 1: ours is faster). The streams are 2 s of real x264 output (noise, so the encoder
// spends the whole bit rate) repeated to length.
//
// Options: --write_seconds=N --source_seconds=M --trim_seconds=T --dir=PATH
// Single-threaded.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

extern char** environ;

namespace {

using namespace orvex::replay;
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

// The ring filled with `seconds` of the base streams repeated.
std::shared_ptr<GopRingBuffer> filled_ring(const Bytes& h264, const Bytes& aac, int seconds) {
  auto ring = new_gop_ring_buffer(seconds + 10);
  auto starts = access_unit_starts(h264);
  std::vector<LengthPrefixedUnit> base;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i)
    base.push_back(annexb_to_length_prefixed(std::span<const std::uint8_t>(h264).subspan(starts[i], starts[i + 1] - starts[i])));
  ring->set_codec_headers({*base.front().sps, *base.front().pps, 1920, 1080});
  std::vector<SharedBytes> shared;
  for (auto& unit : base) shared.push_back(share_bytes(Bytes(unit.data)));
  std::uint64_t frame = 0;
  for (int loop = 0; loop < seconds / kBaseSeconds; ++loop)
    for (std::size_t i = 0; i < base.size(); ++i, ++frame) {
      std::uint64_t pts = frame * 1'000'000 / kFps;
      ring->push_video_unit({shared[i], pts, pts, 1'000'000 / kFps, base[i].is_keyframe});
    }
  auto frames = adts_frames(aac);
  std::vector<SharedBytes> audio;
  for (auto& f : frames) audio.push_back(share_bytes(std::move(f)));
  for (std::uint64_t n = 0; n * 1024 < std::uint64_t(seconds) * 48'000; ++n)
    ring->push_audio_chunk({audio[n % audio.size()], n * 1024 * 1'000'000 / 48'000, 1024});
  return ring;
}

// The median of three runs of each, alternating, in seconds.
std::pair<double, double> race(const std::function<void()>& ours, const std::function<void()>& theirs) {
  std::vector<double> a, b;
  auto time = [](const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < 3; ++i) {
    a.push_back(time(ours));
    b.push_back(time(theirs));
  }
  std::ranges::sort(a);
  std::ranges::sort(b);
  return {a[1], b[1]};
}

void report(const std::string& what, const std::string& other, std::pair<double, double> times) {
  std::printf("%s: orvex %.3f s, %s %.3f s, ratio %.2f\n", what.c_str(), times.first, other.c_str(), times.second,
              times.first / times.second);
}

int flag(int argc, char** argv, const char* name, int fallback) {
  std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int write_seconds = flag(argc, argv, "write_seconds", 180);
  int source_seconds = flag(argc, argv, "source_seconds", 600);
  int trim_seconds = flag(argc, argv, "trim_seconds", 60);
  fs::path dir = fs::temp_directory_path() / fmt::format("orvex-clip-bench-{}", ::getpid());
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
  fs::create_directories(dir);

  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-vf",
       "noise=alls=30:allf=t", "-t", std::to_string(kBaseSeconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
       "20M", "-maxrate", "20M", "-bufsize", "20M", "-g", "60", "-bf", "0", "-x264-params", "aud=1", "-f", "h264",
       (dir / "base.h264").string()});
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t",
       std::to_string(kBaseSeconds), "-c:a", "aac", "-b:a", "192k", "-f", "adts", (dir / "base.aac").string()});
  auto h264 = read_file(dir / "base.h264");
  auto aac = read_file(dir / "base.aac");

  // 1. The clip write.
  write_repeated(dir / "clip.h264", h264, write_seconds / kBaseSeconds);
  write_repeated(dir / "clip.aac", aac, write_seconds / kBaseSeconds);
  auto ring = filled_ring(h264, aac, write_seconds);
  auto clips = dir / "clips";
  auto ffmpeg_mux = [&](const fs::path& out) {
    run({"ffmpeg", "-v", "error", "-y", "-framerate", "60", "-i", (dir / "clip.h264").string(), "-i",
         (dir / "clip.aac").string(), "-map", "0:v", "-map", "1:a", "-c", "copy", out.string()});
  };
  auto times = race(
      [&] {
        auto input = clip::cut_snapshot(ring->snapshot_ring(), std::nullopt, "Replay", clips);
        auto path = clip::write_clip_mp4(*input);
        if (!path) std::exit(1);
        fs::remove(*path);
      },
      [&] {
        ffmpeg_mux(dir / "ffmpeg.mp4");
        fs::remove(dir / "ffmpeg.mp4");
      });
  report(fmt::format("clip of {} s 1080p60 20 Mbps from a snapshot", write_seconds), "ffmpeg -c copy", times);
  ring.reset();

  // 2. The trim, from a source muxed by ffmpeg.
  write_repeated(dir / "clip.h264", h264, source_seconds / kBaseSeconds);
  write_repeated(dir / "clip.aac", aac, source_seconds / kBaseSeconds);
  auto source = dir / "source.mp4";
  ffmpeg_mux(source);
  double start = source_seconds / 2.0, end = start + trim_seconds;
  auto trimmed = dir / "trimmed";
  fs::create_directories(trimmed);
  times = race(
      [&] {
        auto path = clip::export_trimmed_mp4({source.string(), start, end, trimmed.string(), "bench"});
        if (!path) std::exit(1);
        fs::remove(*path);
      },
      [&] {
        run({"ffmpeg", "-v", "error", "-y", "-ss", fmt::format("{}", start), "-to", fmt::format("{}", end), "-i",
             source.string(), "-map", "0", "-c", "copy", (dir / "ffmpeg-trim.mp4").string()});
        fs::remove(dir / "ffmpeg-trim.mp4");
      });
  report(fmt::format("trim of {} s out of {} s", trim_seconds, source_seconds), "ffmpeg -ss -to -c copy", times);
  fs::remove_all(dir);
  return 0;
}
