/*
 * Draws numbered test frames and recovers the number from a picture that may have been scaled or
 * compressed. Drawing and reading both take the strip's place from band_of and cell_left and its
 * check from check_bits, so a change there alters both sides, and pictures drawn earlier may no
 * longer read. The two readers differ only in how they get a pixel's brightness, which they pass
 * to read_cells as a function. Nothing is kept between calls.
 */
#include "platform/sim/test_pattern.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace orvex::platform::sim {

namespace {

constexpr std::uint32_t kCells = 34;  // marker, 32 data cells, marker
constexpr std::uint32_t kSequenceBits = 24;

// XORs the three sequence bytes with a constant: sequence 1 gives 0x01 ^ 0xA5 = 0xA4, so its word
// is 0xA4000001. Sequence 0 gives 0xA5, so 32 black data cells never pass as a number.
std::uint32_t check_bits(std::uint32_t sequence) {
  return ((sequence & 0xFF) ^ ((sequence >> 8) & 0xFF) ^ ((sequence >> 16) & 0xFF) ^ 0xA5) & 0xFF;
}

// The 34 cells left to right: true for white.
std::array<bool, kCells> cells_for(std::uint32_t sequence) {
  std::array<bool, kCells> cells{};
  const std::uint32_t word = (sequence & 0xFFFFFF) | (check_bits(sequence & 0xFFFFFF) << kSequenceBits);
  cells[0] = true;
  for (std::uint32_t bit = 0; bit < 32; ++bit) cells[bit + 1] = ((word >> bit) & 1) != 0;
  cells[kCells - 1] = false;
  return cells;
}

// The product is 64-bit so that it cannot overflow. Each cell ends where the next begins, so
// rounding leaves no gaps: at width 1920 the edges are 0, 56, 112 and so on, up to exactly 1920.
std::uint32_t cell_left(std::uint32_t cell, std::uint32_t width) {
  return static_cast<std::uint32_t>(std::uint64_t{width} * cell / kCells);
}

struct Band {
  std::uint32_t top, bottom;
};

// Rows from top up to but not including bottom: height 1080 gives 67 to 202.
Band band_of(std::uint32_t height) { return {height / 16, height * 3 / 16}; }

void put(std::byte* px, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  px[0] = std::byte{b};
  px[1] = std::byte{g};
  px[2] = std::byte{r};
  px[3] = std::byte{0xFF};
}

// Colours wrap at 256. As shift grows by 4 a frame, blue moves by 4 and green by 2, while red
// stays still.
void draw_background_row(std::byte* row, std::uint32_t width, std::uint32_t y, std::uint32_t shift) {
  const auto g = static_cast<std::uint8_t>((y + shift / 2) & 0xFF);
  for (std::uint32_t x = 0; x < width; ++x)
    put(row + 4 * x, static_cast<std::uint8_t>((x + shift) & 0xFF), g, static_cast<std::uint8_t>(((x + y) / 2) & 0xFF));
}

void draw_band_row(std::byte* row, std::uint32_t width, const std::array<bool, kCells>& cells) {
  for (std::uint32_t cell = 0; cell < kCells; ++cell) {
    const std::uint8_t v = cells[cell] ? 0xFF : 0x00;
    const auto end = cell_left(cell + 1, width);
    for (auto x = cell_left(cell, width); x < end; ++x) put(row + 4 * x, v, v, v);
  }
}

// The mean of the middle half of each cell, from a sampler of luma at (x, y).
template <class Luma>
std::optional<std::uint32_t> read_cells(std::uint32_t width, std::uint32_t height, Luma luma) {
  // Below 68 pixels a cell could be a single pixel wide, and below 16 rows the band would start at
  // row 0.
  if (width < kCells * 2 || height < 16) return std::nullopt;
  const Band band = band_of(height);
  const std::uint32_t span = band.bottom - band.top;
  // Skips a quarter at each edge, where scaling and compression mix neighbours. Height 1080
  // samples rows 100 to 168; max keeps at least one row, so the divisor below is never zero.
  const std::uint32_t y0 = band.top + span / 4, y1 = std::max(y0 + 1, band.bottom - span / 4);
  std::array<std::uint32_t, kCells> mean{};
  for (std::uint32_t cell = 0; cell < kCells; ++cell) {
    const auto left = cell_left(cell, width), right = cell_left(cell + 1, width);
    const auto x0 = left + (right - left) / 4, x1 = std::max(x0 + 1, right - (right - left) / 4);
    std::uint64_t sum = 0;
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) sum += luma(x, y);
    mean[cell] = static_cast<std::uint32_t>(sum / ((y1 - y0) * (x1 - x0)));
  }
  const std::uint32_t white = mean[0], black = mean[kCells - 1];
  // The markers must differ by at least 64, which rejects flat pictures. Adding to black rather
  // than subtracting from white avoids unsigned wraparound.
  if (white < black + 64) return std::nullopt;
  // Taken from the picture's own markers, so reduced-range luma works too: 235 and 16 give 125.
  const std::uint32_t threshold = (white + black) / 2;
  std::uint32_t word = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit)
    if (mean[bit + 1] > threshold) word |= 1u << bit;
  const std::uint32_t sequence = word & 0xFFFFFF;
  // One misread data or check cell always fails here; two misread in the same bit position of
  // different bytes cancel out and pass.
  if ((word >> kSequenceBits) != check_bits(sequence)) return std::nullopt;
  return sequence;
}

}  // namespace

void draw_test_pattern(std::byte* bgra, std::uint32_t row_pitch, std::uint32_t width, std::uint32_t height,
                       std::uint64_t sequence) {
  const auto shift = static_cast<std::uint32_t>(sequence * 4);
  const Band band = band_of(height);
  const auto cells = cells_for(static_cast<std::uint32_t>(sequence));
  // A white square moving across the lower half.
  const std::uint32_t side = std::max<std::uint32_t>(height / 6, 1);
  // At least 1, because it is the divisor of the next line. For 1920x1080 the side is 180 and the
  // travel 1740, so frame 218 puts the square at 1744 % 1740 = 4.
  const std::uint32_t travel = width > side ? width - side : 1;
  const std::uint32_t square_x = static_cast<std::uint32_t>((sequence * 8) % travel);
  const std::uint32_t square_y = height / 2;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::byte* row = bgra + std::size_t{row_pitch} * y;
    // Band rows get nothing but cells. The square starts at half height, below the band's end at
    // 3/16, so it never covers the strip.
    if (y >= band.top && y < band.bottom) {
      draw_band_row(row, width, cells);
      continue;
    }
    draw_background_row(row, width, y, shift);
    if (y >= square_y && y < square_y + side)
      std::memset(row + 4 * std::size_t{square_x}, 0xFF, 4 * std::size_t{std::min(side, width - square_x)});
  }
}

std::optional<std::uint32_t> read_test_pattern_luma(const std::uint8_t* luma, std::uint32_t row_pitch,
                                                    std::uint32_t width, std::uint32_t height) {
  return read_cells(width, height, [&](std::uint32_t x, std::uint32_t y) {
    return std::uint32_t{luma[std::size_t{row_pitch} * y + x]};
  });
}

std::optional<std::uint32_t> read_test_pattern_bgra(const std::byte* bgra, std::uint32_t row_pitch,
                                                    std::uint32_t width, std::uint32_t height) {
  return read_cells(width, height, [&](std::uint32_t x, std::uint32_t y) {
    const std::byte* px = bgra + std::size_t{row_pitch} * y + 4 * std::size_t{x};
    // The weights for red, green and blue add up to 256, so the shift by 8 keeps the result within
    // 0 to 255 and white stays 255.
    return (std::to_integer<std::uint32_t>(px[2]) * 77 + std::to_integer<std::uint32_t>(px[1]) * 150 +
            std::to_integer<std::uint32_t>(px[0]) * 29) >> 8;
  });
}

}  // namespace orvex::platform::sim
