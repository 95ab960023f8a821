// Sample description parsing; see mp4_sample_entries.hpp.
#include "replay/clip/mp4_sample_entries.hpp"

#include <utility>

#include "replay/clip/box_parse.hpp"

namespace orvex::replay::clip {
namespace {

// Reads a track's sample description into a TrackInfo. parse_stsd hands the first entry to
// parse_avc1 or parse_mp4a, which step over the fixed fields and walk the child boxes for
// parse_avcc or parse_esds. Reads go through a ByteCursor, and failed() is tested after a group of
// them, so the group's values count once that test has passed. An entry of another type leaves
// just its type name in the track, which is not an error.
constexpr std::size_t kVisualEntryFixed = 78;  // the fields before an avc1 entry's boxes
constexpr std::size_t kAudioEntryFixed = 28;   // the same for a version 0 audio entry

// `count` parameter sets, each behind a 16-bit length.
std::expected<std::vector<ByteList>, std::string> parameter_sets(ByteCursor& c, unsigned count, const char* what) {
  std::vector<ByteList> sets;
  for (unsigned i = 0; i < count; ++i) {
    auto length = c.u16();
    auto bytes = c.take(length);
    if (c.failed()) return std::unexpected(fmt::format("avcC {} {} runs past its box", what, i + 1));
    sets.emplace_back(bytes.begin(), bytes.end());
  }
  return sets;
}

std::expected<void, std::string> parse_avcc(std::span<const std::uint8_t> payload, AvcEntry& avc) {
  ByteCursor c(payload);
  c.skip(5);  // version, profile, compatibility, level, NAL length size
  // The low five bits are the SPS count and the upper three are reserved, so 0xE1 means one SPS.
  // The PPS count below has the whole byte.
  unsigned sps_count = c.u8() & 0x1F;
  auto sps = parameter_sets(c, sps_count, "SPS");
  if (!sps) return std::unexpected(sps.error());
  unsigned pps_count = c.u8();
  auto pps = parameter_sets(c, pps_count, "PPS");
  if (!pps) return std::unexpected(pps.error());
  // With a count of zero parameter_sets tests nothing, so this catches a box that ends before its
  // counts.
  if (c.failed()) return std::unexpected("avcC is truncated");
  avc.sps = std::move(*sps);
  avc.pps = std::move(*pps);
  return {};
}

std::expected<void, std::string> parse_avc1(std::span<const std::uint8_t> payload, TrackInfo& track) {
  ByteCursor c(payload);
  c.skip(24);
  AvcEntry avc;
  avc.width = c.u16();
  avc.height = c.u16();
  // Width and height end at byte 28, so this skips 50 more bytes to reach the child boxes at 78.
  c.skip(kVisualEntryFixed - 28);
  if (c.failed()) return std::unexpected("avc1 entry is truncated");
  auto walked = for_each_box(c.rest(), [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "avcC") return parse_avcc(box, avc);
    return {};
  });
  if (!walked) return walked;
  // Stored after the walk has succeeded, so a bad avcC leaves the track without an AVC
  // description.
  track.avc = std::move(avc);
  return {};
}

// An MPEG-4 descriptor's tag and its length of up to four 7-bit groups.
std::span<const std::uint8_t> descriptor(ByteCursor& c, std::uint8_t& tag) {
  tag = c.u8();
  std::uint32_t length = 0;
  // The high bit says another group follows: 0x81 0x00 gives (1 << 7) | 0 = 128. Four groups make
  // 28 bits, which cannot overflow the length.
  for (int i = 0; i < 4; ++i) {
    auto b = c.u8();
    length = (length << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return c.take(length);
}

// The ES descriptor: its decoder configuration with the audio-specific configuration.
std::expected<void, std::string> parse_esds(std::span<const std::uint8_t> payload, TrackInfo& track) {
  ByteCursor c(payload);
  c.skip(4);  // version and flags
  std::uint8_t tag = 0;
  ByteCursor es(descriptor(c, tag));
  if (c.failed() || tag != 0x03) return std::unexpected("esds holds no ES descriptor");
  es.skip(2);
  auto flags = es.u8();
  // Each flag announces an optional field, in this order: a two-byte stream id, a URL behind its
  // length byte, and a two-byte clock stream id. The decoder configuration is found only if the
  // present ones are stepped over.
  if (flags & 0x80) es.skip(2);
  if (flags & 0x40) es.skip(es.u8());
  if (flags & 0x20) es.skip(2);
  ByteCursor config(descriptor(es, tag));
  if (es.failed() || tag != 0x04) return std::unexpected("esds holds no decoder configuration");
  auto object_type_indication = config.u8();
  config.skip(8);  // stream type, buffer size, maximum bitrate
  AacEntry aac;
  aac.average_bitrate = config.u32();
  ByteCursor specific(descriptor(config, tag));
  bool is_aac = object_type_indication == 0x40 || (object_type_indication >= 0x66 && object_type_indication <= 0x68);
  if (config.failed() || tag != 0x05 || !is_aac) return {};  // not AAC with a configuration: not copied
  auto bits = specific.u16();
  if (specific.failed()) return {};
  // Five bits of object type, four of frequency index, four of channels: 0x1190 gives 2, 3 and 2.
  // Type 31 announces a longer form and is stored as 0.
  unsigned object_type = bits >> 11;
  aac.object_type = object_type >= 1 && object_type <= 30 ? static_cast<std::uint8_t>(object_type) : 0;
  aac.frequency_index = (bits >> 7) & 0xF;
  aac.channel_config = (bits >> 3) & 0xF;
  track.aac = aac;
  return {};
}

std::expected<void, std::string> parse_mp4a(std::span<const std::uint8_t> payload, TrackInfo& track) {
  ByteCursor c(payload);
  c.skip(8);
  auto version = c.u16();
  // Ten bytes are read by now, so this ends the 28 fixed ones. Versions 1 and 2 put 16 or 36 more
  // bytes before the child boxes.
  c.skip(kAudioEntryFixed - 10);
  if (version == 1) c.skip(16);
  if (version == 2) c.skip(36);
  if (c.failed()) return std::unexpected("mp4a entry is truncated");
  return for_each_box(c.rest(), [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (type == "esds") return parse_esds(box, track);
    // QuickTime files may nest the esds one level down, in a "wave" box.
    if (type == "wave") return for_each_box(box, [&](std::string_view inner, auto child) -> std::expected<void, std::string> {
      if (inner == "esds") return parse_esds(child, track);
      return {};
    });
    return {};
  });
}

}  // namespace

std::expected<void, std::string> parse_stsd(std::span<const std::uint8_t> payload, TrackInfo& track) {
  ByteCursor c(payload);
  c.skip(4);
  auto count = c.u32();
  if (c.failed() || count == 0) return std::unexpected("stsd has no sample description");
  bool first = true;
  // Only the first description is read; the walk still checks every entry's size.
  return for_each_box(c.rest(), [&](std::string_view type, auto box) -> std::expected<void, std::string> {
    if (!std::exchange(first, false)) return {};
    track.sample_entry = std::string(type);
    if (type == "avc1" || type == "avc3") return parse_avc1(box, track);
    if (type == "mp4a") return parse_mp4a(box, track);
    return {};
  });
}

}  // namespace orvex::replay::clip
