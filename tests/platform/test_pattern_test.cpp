// The capture stand-in's test pattern: its sequence number survives scaling and an H.264
// round trip through ffmpeg, and a picture without it reads as nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/sim/test_pattern.hpp"
#include "support/command.hpp"

namespace orvex::platform::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Draws frames that carry a sequence number and checks that the number can be read back from BGRA
// or luma, at full size, scaled down and after video compression. pattern() produces the BGRA
// picture and shrink_to_luma() turns it into the smaller grey picture that the luma reader takes.
// Noise, flat grey and a damaged pattern must give no number rather than a wrong one. The last
// test passes twelve numbered frames through ffmpeg as files, so both the numbers and their order
// are checked.
std::vector<std::byte> pattern(std::uint32_t w, std::uint32_t h, std::uint64_t sequence) {
  std::vector<std::byte> image(std::size_t{w} * h * 4);
  draw_test_pattern(image.data(), w * 4, w, h, sequence);
  return image;
}

// Box-filtered luma of a BGRA image at a smaller size.
std::vector<std::uint8_t> shrink_to_luma(const std::vector<std::byte>& bgra, std::uint32_t w, std::uint32_t h,
                                         std::uint32_t factor) {
  // Integer division drops source columns and rows that do not fill a whole block, so the loops
  // below never read past the image.
  const std::uint32_t sw = w / factor, sh = h / factor;
  std::vector<std::uint8_t> out(std::size_t{sw} * sh);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) {
      std::uint32_t sum = 0;
      for (std::uint32_t dy = 0; dy < factor; ++dy)
        for (std::uint32_t dx = 0; dx < factor; ++dx) {
          const std::byte* p = &bgra[(std::size_t{y * factor + dy} * w + x * factor + dx) * 4];
          // The weights add up to 77 + 150 + 29 = 256, so the shift by 8 restores the byte range:
          // white gives 255 * 256 >> 8 = 255.
          sum += (std::to_integer<std::uint32_t>(p[2]) * 77 + std::to_integer<std::uint32_t>(p[1]) * 150 +
                  std::to_integer<std::uint32_t>(p[0]) * 29) >> 8;
        }
      out[std::size_t{y} * sw + x] = static_cast<std::uint8_t>(sum / (factor * factor));
    }
  return out;
}

TEST(TestPattern, TheSequenceNumberReadsBackAtAnySizeAndScale) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{1280u, 720u}, std::pair{640u, 360u}, std::pair{320u, 240u}}) {
    for (std::uint64_t sequence : {1ull, 2ull, 255ull, 65536ull, 0xABCDEFull}) {
      const auto image = pattern(w, h, sequence);
      EXPECT_EQ(read_test_pattern_bgra(image.data(), w * 4, w, h), sequence) << w << "x" << h;
      const auto small = shrink_to_luma(image, w, h, 2);
      EXPECT_EQ(read_test_pattern_luma(small.data(), w / 2, w / 2, h / 2), sequence) << w << "x" << h << " halved";
    }
  }
}

TEST(TestPattern, APictureWithoutThePatternReadsAsNothing) {
  const std::uint32_t w = 640, h = 360;
  std::vector<std::uint8_t> noise(std::size_t{w} * h);
  // The fixed seed gives the same noise on each run, so a pass cannot turn into an occasional
  // failure by chance.
  std::mt19937 random(7);
  for (auto& v : noise) v = static_cast<std::uint8_t>(random());
  EXPECT_FALSE(read_test_pattern_luma(noise.data(), w, w, h));
  std::vector<std::uint8_t> grey(std::size_t{w} * h, 128);
  EXPECT_FALSE(read_test_pattern_luma(grey.data(), w, w, h));
  // One data cell flipped: the check bits no longer match.
  auto image = pattern(w, h, 12345);
  // Factor 1 keeps the size and only converts the picture to luma.
  auto luma = shrink_to_luma(image, w, h, 1);
  // The picture is treated as 34 cells wide. At width 640, the cell at index 3 covers columns 640
  // * 3 / 34 = 56 up to, but not including, 640 * 4 / 34 = 75. Inverting rows 22 to 66 there swaps
  // dark and bright.
  const std::uint32_t cell_left = w * 3 / 34, cell_right = w * 4 / 34;
  for (std::uint32_t y = h / 16; y < h * 3 / 16; ++y)
    for (std::uint32_t x = cell_left; x < cell_right; ++x) luma[std::size_t{y} * w + x] ^= 0xFF;
  EXPECT_FALSE(read_test_pattern_luma(luma.data(), w, w, h));
}

TEST(TestPattern, TheSequenceSurvivesH264AndScalingThroughFfmpeg) {
  const std::uint32_t w = 640, h = 360, frames = 12;
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("orvex-pattern-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, so the buffered frames are written out before ffmpeg
    // opens the file.
    std::ofstream raw(dir / "in.bgra", std::ios::binary);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Numbers start at 1000, so a frame's number cannot be mistaken for its index, and a dropped
      // or repeated frame shows up as a wrong number.
      const auto image = pattern(w, h, 1000 + i);
      raw.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
  }
  auto encoded = test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                    "bgra", "-s", "640x360", "-r", "60", "-i", (dir / "in.bgra").string(), "-c:v",
                                    "libx264", "-preset", "veryfast", "-crf", "35", "-pix_fmt", "yuv420p",
                                    (dir / "clip.mp4").string()},
                                   {.timeout = 60s});
  ASSERT_TRUE(encoded && encoded->ok()) << (encoded ? encoded->err : encoded.error());
  auto decoded = test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                    (dir / "clip.mp4").string(), "-vf", "scale=480:270", "-f", "rawvideo", "-pix_fmt",
                                    "gray", (dir / "out.gray").string()},
                                   {.timeout = 60s});
  ASSERT_TRUE(decoded && decoded->ok()) << (decoded ? decoded->err : decoded.error());
  std::ifstream in(dir / "out.gray", std::ios::binary);
  std::vector<std::uint8_t> gray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The folder goes before the checks below, since a failed ASSERT would return and leave it
  // behind.
  fs::remove_all(dir);
  const std::size_t frame_size = 480 * 270;
  // Grey output is one byte per pixel: 480 * 270 = 129600 bytes a frame, 1555200 for twelve. An
  // exact match shows that no frame was added or lost and keeps the reads below in range.
  ASSERT_EQ(gray.size(), frame_size * frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    EXPECT_EQ(read_test_pattern_luma(gray.data() + i * frame_size, 480, 480, 270), 1000 + i) << "frame " << i;
}

}  // namespace
}  // namespace orvex::platform::sim
