#pragma once
// Checked big-endian reading of boxes held in memory: a cursor that never reads past its
// bytes (a short read sets `failed` and yields zeros) and the walk over a run of boxes,
// which checks every box size against what holds it.
//
// Threads: plain values.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvex::replay::clip {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u24() { return static_cast<std::uint32_t>(get(3)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (n > left()) {
      failed_ = true;
      pos_ = bytes_.size();
      return {};
    }
    auto part = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return part;
  }
  void skip(std::uint64_t n) { take(n); }
  std::span<const std::uint8_t> rest() { return take(left()); }
  std::size_t left() const { return bytes_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  std::uint64_t get(int n) {
    auto part = take(static_cast<std::uint64_t>(n));
    std::uint64_t v = 0;
    for (auto b : part) v = (v << 8) | b;
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

inline std::string fourcc_text(std::uint32_t type) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
    text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

// Calls `visit(type, payload)` for every box in `bytes`, in order, and stops at its first
// error. A size of 0 runs to the end of `bytes`.
template <class Visit>
std::expected<void, std::string> for_each_box(std::span<const std::uint8_t> bytes, Visit&& visit) {
  ByteCursor cursor(bytes);
  while (cursor.left() > 0) {
    if (cursor.left() < 8) return std::unexpected(fmt::format("truncated box header ({} bytes left)", cursor.left()));
    std::uint64_t size = cursor.u32();
    std::string type = fourcc_text(cursor.u32());
    std::uint64_t header = 8;
    if (size == 1) {
      if (cursor.left() < 8) return std::unexpected(fmt::format("truncated large size of box '{}'", type));
      size = cursor.u64();
      header = 16;
    } else if (size == 0) {
      size = cursor.left() + header;
    }
    if (size < header || size - header > cursor.left())
      return std::unexpected(fmt::format("box '{}' size {} does not fit its parent", type, size));
    if (auto visited = visit(std::string_view(type), cursor.take(size - header)); !visited) return visited;
  }
  return {};
}

}  // namespace orvex::replay::clip
