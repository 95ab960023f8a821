// platform/audio_aac.hpp here: Media Foundation's start-up, media types and samples, and
// the AAC encoder transform over libavcodec's native AAC encoder (AAC LC, raw frames).
// Input PCM of any length is gathered into 1024-sample frames; each encoded frame leaves
// with the time of the input it decodes to, so the encoder's priming frame, the first out,
// is stamped one frame before the first input. Faults by call name: "MFStartup",
// "MFCreateMediaType", "IMFAttributes::SetUINT32", "MFCreateSample",
// "CoCreateInstance(AACMFTEncoder)", "IMFTransform::<Method>".
//
// A transform belongs to one thread; the calls here take no lock.
#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/audio_aac.hpp"
#include "platform/libav.hpp"
#include "platform/sim/faults.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::platform::mf {
namespace {

constexpr std::uint32_t kAcceptedAvgBytes[] = {12000, 16000, 20000, 24000};
constexpr int kFrameSamples = 1024;

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};

bool is(const MediaType& t, Attr a, std::uint32_t v) { return t.get(a) == v; }

class LibavAacTransform final : public AacTransform {
 public:
  HResult set_output_type(const MediaType& t) override {
    if (auto hr = sim::take_failure("IMFTransform::SetOutputType")) return *hr;
    const auto rate = t.get(Attr::SamplesPerSecond).value_or(0);
    const auto channels = t.get(Attr::NumChannels).value_or(0);
    const auto avg = t.get(Attr::AvgBytesPerSecond).value_or(0);
    if (!is(t, Attr::MajorType, static_cast<std::uint32_t>(Guid::MediaTypeAudio)) ||
        !is(t, Attr::Subtype, static_cast<std::uint32_t>(Guid::AudioFormatAac)) || !is(t, Attr::BitsPerSample, 16) ||
        (rate != 44100 && rate != 48000) || (channels != 1 && channels != 2) ||
        std::ranges::find(kAcceptedAvgBytes, avg) == std::end(kAcceptedAvgBytes) ||
        t.get(Attr::AacPayloadType).value_or(0) != 0)
      return MF_E_INVALIDMEDIATYPE;
    rate_ = static_cast<int>(rate);
    channels_ = static_cast<int>(channels);
    bitrate_ = static_cast<int>(avg) * 8;
    return open_codec();
  }

  HResult set_input_type(const MediaType& t) override {
    if (auto hr = sim::take_failure("IMFTransform::SetInputType")) return *hr;
    if (!ctx_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!is(t, Attr::MajorType, static_cast<std::uint32_t>(Guid::MediaTypeAudio)) ||
        !is(t, Attr::Subtype, static_cast<std::uint32_t>(Guid::AudioFormatPcm)) || !is(t, Attr::BitsPerSample, 16) ||
        !is(t, Attr::SamplesPerSecond, static_cast<std::uint32_t>(rate_)) ||
        !is(t, Attr::NumChannels, static_cast<std::uint32_t>(channels_)))
      return MF_E_INVALIDMEDIATYPE;
    input_set_ = true;
    return S_OK;
  }

  std::expected<std::uint32_t, HResult> output_stream_size() override {
    if (auto hr = sim::take_failure("IMFTransform::GetOutputStreamInfo")) return std::unexpected(*hr);
    if (!input_set_) return std::unexpected(MF_E_TRANSFORM_TYPE_NOT_SET);
    return 768u * static_cast<std::uint32_t>(channels_);  // the largest AAC frame
  }

  HResult process_message(Message) override {
    if (auto hr = sim::take_failure("IMFTransform::ProcessMessage")) return *hr;
    return input_set_ ? S_OK : MF_E_TRANSFORM_TYPE_NOT_SET;
  }

  HResult process_input(const Sample& sample) override {
    if (auto hr = sim::take_failure("IMFTransform::ProcessInput")) return *hr;
    if (!input_set_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!out_.empty()) return MF_E_NOTACCEPTING;
    if (pcm_.empty() && sample.time) next_time_ = *sample.time;
    const std::size_t values = sample.length / 2;
    for (std::size_t i = 0; i < values; ++i) {
      std::int16_t v;
      std::memcpy(&v, sample.bytes.data() + 2 * i, 2);
      pcm_.push_back(v);
    }
    while (pcm_.size() >= static_cast<std::size_t>(kFrameSamples * channels_))
      if (auto hr = encode_frame(); failed(hr)) return hr;
    return S_OK;
  }

  HResult process_output(Sample& into) override {
    if (auto hr = sim::take_failure("IMFTransform::ProcessOutput")) return *hr;
    if (out_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    auto& [bytes, time] = out_.front();
    if (bytes.size() > into.bytes.size()) return E_INVALIDARG;
    std::ranges::copy(bytes, into.bytes.begin());
    into.length = bytes.size();
    into.time = time;
    into.duration = duration(kFrameSamples);
    out_.pop_front();
    return S_OK;
  }

 private:
  std::int64_t duration(std::int64_t samples) const { return samples * 10'000'000 / rate_; }

  HResult open_codec() {
    // libavcodec's own log would print per-encoder statistics into the product's output.
    static const bool quiet = [] {
      av().av_log_set_level(AV_LOG_ERROR);
      return true;
    }();
    (void)quiet;
    const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return REGDB_E_CLASSNOTREG;
    ctx_.reset(av().avcodec_alloc_context3(codec));
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = rate_;
    av().av_channel_layout_default(&ctx_->ch_layout, channels_);
    ctx_->bit_rate = bitrate_;
    ctx_->profile = FF_PROFILE_AAC_LOW;
    ctx_->time_base = {1, rate_};
    // The fast coefficient search: the transform is a light real-time encoder, and the
    // default search would cost several times the processor time for little gain at
    // these bitrates.
    AVDictionary* options = nullptr;
    av().av_dict_set(&options, "aac_coder", "fast", 0);
    const int opened = av().avcodec_open2(ctx_.get(), codec, &options);
    av().av_dict_free(&options);
    if (opened < 0) {
      ctx_.reset();
      return E_FAIL;
    }
    frame_.reset(av().av_frame_alloc());
    packet_.reset(av().av_packet_alloc());
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = kFrameSamples;
    av().av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    frame_->sample_rate = rate_;
    if (av().av_frame_get_buffer(frame_.get(), 0) < 0) return E_OUTOFMEMORY;
    return S_OK;
  }

  // One 1024-sample frame from the front of the PCM, into the codec and out as packets.
  HResult encode_frame() {
    if (av().av_frame_make_writable(frame_.get()) < 0) return E_OUTOFMEMORY;
    for (int c = 0; c < channels_; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]);
      for (int i = 0; i < kFrameSamples; ++i) plane[i] = pcm_[i * channels_ + c] * (1.0f / 32768.0f);
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples * channels_);
    frame_->pts = sent_samples_;
    sent_.push_back({sent_samples_, next_time_});
    next_time_ += duration(kFrameSamples);
    sent_samples_ += kFrameSamples;
    if (av().avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return E_FAIL;
    while (av().avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      out_.push_back({std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size), time_of(packet_->pts)});
      av().av_packet_unref(packet_.get());
    }
    return S_OK;
  }

  // The time of a packet whose codec time is `pts`: the codec times a packet by the input it
  // decodes to (the priming frame: before the first input), and the inputs' own times may
  // have gaps, so the time is the sent frame's at or before `pts` plus the rest.
  std::int64_t time_of(std::int64_t pts) {
    if (pts == AV_NOPTS_VALUE) pts = sent_.front().first;
    while (sent_.size() > 1 && sent_[1].first <= pts) sent_.pop_front();
    const auto& [codec_pts, time] = sent_.front();
    return time + duration(pts - codec_pts);
  }

  int rate_ = 0, channels_ = 0, bitrate_ = 0;
  bool input_set_ = false;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::vector<std::int16_t> pcm_;
  std::deque<std::pair<std::int64_t, std::int64_t>> sent_;  // codec time, time of the frames sent
  std::deque<std::pair<std::vector<std::uint8_t>, std::int64_t>> out_;
  std::int64_t next_time_ = 0;
  std::int64_t sent_samples_ = 0;
};

}  // namespace

HResult mf_startup() { return sim::take_failure("MFStartup").value_or(S_OK); }
void mf_shutdown() {}

HResult MediaType::set(Attr attr, std::uint32_t value) {
  if (auto hr = sim::take_failure("IMFAttributes::SetUINT32")) return *hr;
  values_[attr] = value;
  return S_OK;
}

std::optional<std::uint32_t> MediaType::get(Attr attr) const {
  auto it = values_.find(attr);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<MediaType, HResult> create_media_type() {
  if (auto hr = sim::take_failure("MFCreateMediaType")) return std::unexpected(*hr);
  return MediaType{};
}

std::expected<Sample, HResult> create_sample(std::size_t capacity) {
  if (auto hr = sim::take_failure("MFCreateSample")) return std::unexpected(*hr);
  Sample s;
  s.bytes.resize(capacity);
  return s;
}

std::expected<std::unique_ptr<AacTransform>, HResult> create_aac_transform() {
  if (auto hr = sim::take_failure("CoCreateInstance(AACMFTEncoder)")) return std::unexpected(*hr);
  if (auto loaded = libav(); !loaded) {
    // As for an encoder the system does not have.
    log::warn(log::target::platform, "the AAC encoder is unavailable: {}", loaded.error());
    return std::unexpected(REGDB_E_CLASSNOTREG);
  }
  return std::make_unique<LibavAacTransform>();
}

}  // namespace orvex::platform::mf
