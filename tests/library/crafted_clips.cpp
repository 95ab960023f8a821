// See crafted_clips.hpp.
#include "library/crafted_clips.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "replay/clip/media_fixture.hpp"
#include "replay/clip/mp4_writer.hpp"
#include "replay/clip/output_file.hpp"

namespace orvex::test {
namespace {

// An RBSP written bit by bit, closed into a NAL unit with emulation prevention.
struct Bits {
  Bytes bytes;
  int used = 8;
  void bit(int b) {
    if (used == 8) bytes.push_back(0), used = 0;
    if (b) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
    ++used;
  }
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    const int n = std::bit_width(v + 1);
    bits(0, n - 1);
    bits(v + 1, n);
  }
  Bytes nal(std::uint8_t header) {
    bit(1);
    while (used != 8) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (auto b : bytes) {
      if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
};

const std::vector<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl"};

// Box by box from `at` to `end`, the replaced payloads in.
Bytes rebuilt(const Bytes& file, std::size_t at, std::size_t end, const std::map<std::string, Bytes>& payloads) {
  Bytes out;
  while (at + 8 <= end) {
    const std::uint32_t size = (file[at] << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    EXPECT_GE(size, 8u) << type;
    if (size < 8) return out;
    Bytes payload;
    if (auto found = payloads.find(type); found != payloads.end()) payload = found->second;
    else if (std::ranges::find(kContainers, type) != kContainers.end()) payload = rebuilt(file, at + 8, at + size, payloads);
    else payload.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8), file.begin() + static_cast<std::ptrdiff_t>(at + size));
    auto head = words({static_cast<std::uint32_t>(payload.size() + 8)});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    at += size;
  }
  return out;
}

}  // namespace

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

Bytes h264_sps(std::uint32_t width_mbs, std::uint32_t height_mbs) {
  Bits b;
  b.bits(66, 8);  // Baseline
  b.bits(0, 8);
  b.bits(62, 8);  // level 6.2
  b.ue(0);        // its id
  b.ue(0);        // frame numbers of 4 bits
  b.ue(2);        // picture order from the frame number
  b.ue(1);        // one reference frame
  b.bit(0);
  b.ue(width_mbs - 1);
  b.ue(height_mbs - 1);
  b.bit(1);  // frames only
  b.bit(1);
  b.bit(0);  // no cropping
  b.bit(0);  // no VUI
  return b.nal(0x67);
}

Bytes h264_pps() {
  Bits b;
  b.ue(0);
  b.ue(0);
  b.bits(0, 2);  // CAVLC; no bottom field order
  b.ue(0);       // one slice group
  b.ue(0);
  b.ue(0);
  b.bits(0, 3);  // no weighted prediction
  b.ue(0), b.ue(0), b.ue(0);  // QP, QS and chroma offsets of 0 (se 0 is ue 0)
  b.bits(0b100, 3);           // deblocking control present
  return b.nal(0x68);
}

Bytes h264_idr_slice() {
  Bits b;
  b.ue(0);        // first macroblock
  b.ue(7);        // I slice, all of the picture
  b.ue(0);        // PPS
  b.bits(0, 4);   // frame number
  b.ue(0);        // IDR picture id
  b.bits(0, 2);   // reference marking
  b.ue(0);        // QP delta
  b.ue(1);        // no deblocking
  for (int i = 0; i < 64; ++i) b.bits(0xA5, 8);
  return b.nal(0x65);
}

void write_clip(const std::filesystem::path& path, std::uint16_t width, std::uint16_t height, const Bytes& sps,
                const Bytes& pps, const std::vector<Bytes>& samples) {
  using namespace replay::clip;
  auto file = OutputFile::create(path, 1 << 16);
  ASSERT_TRUE(file.has_value()) << file.error();
  auto writer = Mp4Writer::start(std::move(*file), FileTypeBox{}, 90'000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(writer->add_track({90'000, "und", AvcConfig{width, height, sps, pps}}).has_value());
  for (const auto& s : samples) ASSERT_TRUE(writer->write_sample(1, {3000, 0, true, s}).has_value());
  auto done = writer->finish();
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->commit(true).has_value());
}

Bytes replace_boxes(const Bytes& file, const std::map<std::string, Bytes>& payloads) {
  return rebuilt(file, 0, file.size(), payloads);
}

std::uint32_t first_chunk_offset(const Bytes& file) {
  const std::size_t stco = find_box(file, "stco");
  return (file[stco + 16] << 24) | (file[stco + 17] << 16) | (file[stco + 18] << 8) | file[stco + 19];
}

}  // namespace orvex::test
