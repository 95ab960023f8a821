#pragma once
// The encoded media records handed from the encoder and the mixer to the replay ring: one
// H.264 access unit, the codec headers of the stream and one AAC frame. Their payloads are
// immutable byte buffers shared by reference counting, so copying a record copies a
// reference, never the bytes.
//
// Plain values: any thread may hold and copy them; the payload is never written after it is
// shared.
#include <cstdint>
#include <memory>
#include <vector>

namespace orvex::replay {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Takes the buffer over without copying its bytes.
inline SharedBytes share_bytes(Bytes&& bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// The length of a shared payload; an absent one is empty.
inline std::uint64_t byte_length(const SharedBytes& data) { return data ? data->size() : 0; }

// One access unit: its NAL units other than SPS and PPS, each behind a 4-byte big-endian
// length. `is_keyframe` marks an IDR picture.
struct EncodedVideoUnit {
  SharedBytes data;
  std::uint64_t pts_us = 0;
  std::uint64_t dts_us = 0;
  std::uint32_t duration_us = 0;
  bool is_keyframe = false;
};

// The latest parameter sets (NAL bytes without start code or length) and the encode size.
struct CodecHeaders {
  Bytes sps;
  Bytes pps;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// One raw AAC frame (no header) of `frames` samples per channel.
struct AudioChunk {
  SharedBytes data;
  std::uint64_t pts_us = 0;
  std::uint32_t frames = 1024;
};

// One raw AAC LC frame of stereo silence (a channel pair with no spectral data), which
// any decoder turns into 1024 zero samples per channel at any rate.
inline const SharedBytes& silent_aac_frame() {
  static const SharedBytes frame = share_bytes(Bytes{0x21, 0x00, 0x49, 0x90, 0x02, 0x19, 0x00, 0x23, 0x80});
  return frame;
}

}  // namespace orvex::replay
