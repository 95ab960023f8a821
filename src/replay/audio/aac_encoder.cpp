// The AAC transform's set-up, feeding and collection, on the mixer thread.
#include "replay/audio/aac_encoder.hpp"

#include <cstring>

#include <fmt/format.h>

#include "replay/audio/step_error.hpp"

namespace orvex::replay::audio {
namespace {

namespace mf = platform::mf;
using mf::Attr;
using mf::Guid;
using platform::system_error_text;


// One attribute of a media type. Numbers and format identifiers share the 32-bit value, the latter
// converted by g().
struct Setting {
  Attr attr;
  std::uint32_t value;
};

// Sets the attributes in order; a failing setter's text is the system error's alone.
std::expected<mf::MediaType, std::string> media_type(std::string_view step, std::span<const Setting> settings) {
  auto type = mf::create_media_type();
  if (!type) return step_failed(step, type.error());
  // The first attribute that fails ends the set-up, and the half-filled type is discarded.
  for (const auto& s : settings)
    if (auto hr = type->set(s.attr, s.value); platform::failed(hr)) return std::unexpected(system_error_text(hr));
  return std::move(*type);
}

constexpr auto g(Guid guid) { return static_cast<std::uint32_t>(guid); }

}  // namespace

// Picks the nearest of four rates and turns kilobits into bits per second. The limits lie midway
// between steps and a tie goes down: 112 gives 96,000, 113 gives 128,000 and 177 gives 192,000.
std::uint32_t aac_bitrate_for(std::uint32_t kbps) {
  if (kbps < 113) return 96'000;
  if (kbps <= 144) return 128'000;
  if (kbps <= 176) return 160'000;
  return 192'000;
}

// Sets the output type, then the input type, and only then asks for the buffer size and starts the
// stream. On an early return the destructor of the local encoder releases the transform.
std::expected<AacEncoder, std::string> AacEncoder::create(std::uint32_t bitrate) {
  AacEncoder e;
  auto transform = mf::create_aac_transform();
  if (!transform) return step_failed("CoCreateInstance AAC MFT", transform.error());
  e.transform_ = std::move(*transform);
  // The rate is given in bytes here: 128,000 bits per second become 16,000.
  const Setting out[] = {{Attr::MajorType, g(Guid::MediaTypeAudio)}, {Attr::Subtype, g(Guid::AudioFormatAac)},
                         {Attr::BitsPerSample, 16},                  {Attr::SamplesPerSecond, 48'000},
                         {Attr::NumChannels, 2},                     {Attr::AvgBytesPerSecond, bitrate / 8},
                         {Attr::AacPayloadType, 0}};
  auto out_type = media_type("MFCreateMediaType out", out);
  if (!out_type) return std::unexpected(out_type.error());
  if (auto hr = e.transform_->set_output_type(*out_type); platform::failed(hr))
    return step_failed("AAC SetOutputType", hr);
  // The PCM figures depend on each other: two channels of 16 bits make a 4-byte block, and 48,000
  // blocks a second make 192,000 bytes. Change them together.
  const Setting in[] = {{Attr::MajorType, g(Guid::MediaTypeAudio)}, {Attr::Subtype, g(Guid::AudioFormatPcm)},
                        {Attr::BitsPerSample, 16},                  {Attr::SamplesPerSecond, 48'000},
                        {Attr::NumChannels, 2},                     {Attr::BlockAlignment, 4},
                        {Attr::AvgBytesPerSecond, 192'000}};
  auto in_type = media_type("MFCreateMediaType in", in);
  if (!in_type) return std::unexpected(in_type.error());
  if (auto hr = e.transform_->set_input_type(*in_type); platform::failed(hr)) return step_failed("AAC SetInputType", hr);
  auto size = e.transform_->output_stream_size();
  if (!size) return step_failed("GetOutputStreamInfo", size.error());
  // Keeps the output buffer at 4096 bytes or more even when the transform reports a smaller size
  // or zero.
  e.output_buffer_size_ = std::max<std::uint32_t>(*size, 4096);
  (void)e.transform_->process_message(mf::Message::BeginStreaming);
  (void)e.transform_->process_message(mf::Message::StartOfStream);
  e.bitrate_ = bitrate;
  return e;
}

AacEncoder& AacEncoder::operator=(AacEncoder&& other) noexcept {
  // Without this test a self-assignment would drop the very transform it is about to keep.
  if (this != &other) {
    drop();
    transform_ = std::move(other.transform_);
    output_buffer_size_ = other.output_buffer_size_;
    bitrate_ = other.bitrate_;
  }
  return *this;
}

AacEncoder::~AacEncoder() { drop(); }

// Ends the stream before releasing the transform. The null test covers an encoder that holds none,
// as when create fails at its first step.
void AacEncoder::drop() noexcept {
  if (transform_) (void)transform_->process_message(mf::Message::EndOfStream);
  transform_.reset();
}

// Feeds one period and appends whatever frames the transform has ready, which may be none, since
// it can hold input back until a later call.
std::expected<void, std::string> AacEncoder::encode(std::span<const std::int16_t, kPeriodValues> pcm,
                                                    std::uint64_t pts_us, std::vector<AudioChunk>& out) {
  auto input = mf::create_sample(pcm.size_bytes());
  if (!input) return step_failed("MFCreateSample", input.error());
  std::memcpy(input->bytes.data(), pcm.data(), pcm.size_bytes());
  input->length = pcm.size_bytes();
  // Media Foundation counts time in units of 100 ns, so 20,000 µs become 200,000.
  input->time = static_cast<std::int64_t>(pts_us * 10);
  input->duration = kAacFrameDuration100ns;
  if (auto hr = transform_->process_input(*input); platform::failed(hr)) return step_failed("AAC ProcessInput", hr);
  // Marks where this call's chunks begin, so that a failed allocation below removes only those and
  // leaves the caller's earlier ones.
  const std::size_t first = out.size();
  for (;;) {
    // A new sample is needed on each pass because the previous one's bytes were moved into its
    // chunk.
    auto output = mf::create_sample(output_buffer_size_);
    if (!output) {
      out.resize(first);
      return std::unexpected(system_error_text(output.error()));
    }
    // This is the normal end of the loop: the transform refuses output when it needs more input.
    // Any other failure here also ends the call as a success, with the chunks gathered so far
    // kept.
    if (platform::failed(transform_->process_output(*output))) return {};
    // A frame timed before the epoch is the priming frame of the run's first period: it
    // holds nothing of the run.
    if (output->length == 0 || (output->time && *output->time < 0)) continue;
    // Converts back to microseconds. Negative times were skipped above, so the cast can't wrap; a
    // frame without a time takes that of the period just fed.
    const auto time = output->time ? static_cast<std::uint64_t>(*output->time / 10) : pts_us;
    // The buffer was allocated at full size, so it is cut to the bytes actually written before it
    // is shared.
    output->bytes.resize(output->length);
    out.push_back(AudioChunk{share_bytes(std::move(output->bytes)), time, kAacFrameSamples});
  }
}

}  // namespace orvex::replay::audio
