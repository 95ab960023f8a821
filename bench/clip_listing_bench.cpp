// The clip library's listing of a folder of 2,000 MP4 clips (each a real two-track file
// whose movie box the listing reads), printed as the time of one listing against the 1 s
// a page may wait. `--clips=N` changes the count. Single-threaded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "library/clip_library.hpp"
#include "replay/clip/mp4_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::replay::clip;

// Ten seconds of one frame per second with audio: a small file with full sample tables.
void write_clip(const fs::path& path) {
  auto writer = Mp4Writer::start(std::move(*OutputFile::create(path, 1 << 16)), FileTypeBox{}, 1'000'000);
  writer->add_track({1'000'000, "und", AvcConfig{1920, 1080, {0x67, 0x64, 0x00, 0x28}, {0x68}}});
  writer->add_track({48'000, "und", AacConfig{192'000, 2, 3, 2}});
  std::vector<std::uint8_t> frame(64, 1);
  for (int i = 0; i < 600; ++i) (void)writer->write_sample(1, {16'667, 0, i % 60 == 0, frame});
  for (int i = 0; i < 469; ++i) (void)writer->write_sample(2, {1024, 0, true, frame});
  (void)writer->finish()->commit(true);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--clips=", 8) == 0) count = std::atoi(argv[i] + 8);
  auto dir = fs::temp_directory_path() / fmt::format("orvex-listing-bench-{}", ::getpid());
  fs::create_directories(dir);
  write_clip(dir / "first.mp4");
  for (int i = 1; i < count; ++i) fs::copy_file(dir / "first.mp4", dir / fmt::format("Replay_{}.mp4", i));

  double best = 1e9;
  std::size_t listed = 0;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto library = orvex::library::list_saved_clips(dir.string());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    listed = library ? library->clips.size() : 0;
  }
  std::printf("listing %zu clips: %.3f s (best of 3), ratio to the 1 s budget %.2f\n", listed, best, best / 1.0);
  fs::remove_all(dir);
  return listed == static_cast<std::size_t>(count) ? 0 : 1;
}
