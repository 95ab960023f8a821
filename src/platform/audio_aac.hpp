#pragma once
// Media Foundation as the mixer drives it: start-up, media types, memory samples and the
// AAC encoder transform (16-bit PCM in, raw AAC frames of 1024 samples out).
//
// The transform accepts 44.1 and 48 kHz, 1 or 2 channels, 16 bits, and an average rate of
// 12000, 16000, 20000 or 24000 bytes per second (96 to 192 kbit/s); any other output type
// is refused with MF_E_INVALIDMEDIATYPE. Output samples carry the time of the input that
// started them, in 100 ns units; the transform holds one frame before its first output
// (the encoder's priming). One transform per thread; no call blocks.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/system_error.hpp"

namespace orvex::platform::mf {

inline constexpr HResult MF_E_INVALIDMEDIATYPE = hresult(0xC00D36B4);
inline constexpr HResult MF_E_NOTACCEPTING = hresult(0xC00D36B5);
inline constexpr HResult MF_E_TRANSFORM_TYPE_NOT_SET = hresult(0xC00D6D60);
inline constexpr HResult MF_E_TRANSFORM_NEED_MORE_INPUT = hresult(0xC00D6D72);

HResult mf_startup();  // MFStartup(MF_VERSION, MFSTARTUP_LITE)
void mf_shutdown();

// The media-type attributes the mixer sets, and the GUID values it gives them.
enum class Attr { MajorType, Subtype, BitsPerSample, SamplesPerSecond, NumChannels, AvgBytesPerSecond,
                  AacPayloadType, BlockAlignment };
enum class Guid : std::uint32_t { MediaTypeAudio = 1, AudioFormatAac, AudioFormatPcm };

class MediaType {  // IMFMediaType
 public:
  HResult set(Attr attr, std::uint32_t value);
  HResult set(Attr attr, Guid value) { return set(attr, static_cast<std::uint32_t>(value)); }
  std::optional<std::uint32_t> get(Attr attr) const;

 private:
  std::map<Attr, std::uint32_t> values_;
};

std::expected<MediaType, HResult> create_media_type();  // MFCreateMediaType

// An IMFSample with one memory buffer of `capacity` bytes, `length` of them in use.
struct Sample {
  std::vector<std::uint8_t> bytes;  // size() is the buffer's capacity
  std::size_t length = 0;
  std::optional<std::int64_t> time;  // 100 ns units
  std::int64_t duration = 0;
};

// MFCreateSample, MFCreateMemoryBuffer and AddBuffer together.
std::expected<Sample, HResult> create_sample(std::size_t capacity);

enum class Message { BeginStreaming, StartOfStream, EndOfStream };

class AacTransform {  // IMFTransform of CLSID_AACMFTEncoder
 public:
  virtual ~AacTransform() = default;
  virtual HResult set_output_type(const MediaType& type) = 0;
  virtual HResult set_input_type(const MediaType& type) = 0;
  // cbSize of GetOutputStreamInfo.
  virtual std::expected<std::uint32_t, HResult> output_stream_size() = 0;
  virtual HResult process_message(Message message) = 0;
  virtual HResult process_input(const Sample& sample) = 0;
  // Fills `into` (its capacity is the buffer's) with the next frame, or answers
  // MF_E_TRANSFORM_NEED_MORE_INPUT.
  virtual HResult process_output(Sample& into) = 0;
};

std::expected<std::unique_ptr<AacTransform>, HResult> create_aac_transform();  // CoCreateInstance

}  // namespace orvex::platform::mf
