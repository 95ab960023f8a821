#pragma once
// Big-endian box serialisation into memory, for the movie box and the small boxes around
// the media data. `open` writes a box header with a placeholder size and `close` patches it:
// the one place a box size is computed.
//
// Threads: a plain value.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvex::replay::clip {

class BoxBuffer {
 public:
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u24(std::uint32_t v) { put(v, 3); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void fourcc(std::string_view type) {
    for (std::size_t i = 0; i < 4; ++i) data_.push_back(i < type.size() ? static_cast<std::uint8_t>(type[i]) : ' ');
  }

  std::size_t open(std::string_view type) {
    std::size_t start = data_.size();
    u32(0);
    fourcc(type);
    return start;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    std::size_t start = open(type);
    u8(version);
    u24(flags);
    return start;
  }
  void close(std::size_t start) {
    auto size = static_cast<std::uint32_t>(data_.size() - start);
    for (int i = 0; i < 4; ++i) data_[start + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }

  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> data_;
};

}  // namespace orvex::replay::clip
