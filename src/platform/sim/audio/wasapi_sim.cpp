// platform/audio.hpp on the virtual desktop: endpoints and sessions of the audio world,
// capture streams whose packets are paced by the desktop's clock (10 ms packets, a 100 ms
// device buffer that overruns as a real one does, each packet stamped with the time its
// first frame was captured), meters that read the signals' peaks, and process loopback.
// Every call named in faults.hpp can be made to fail; the names are
// "<Interface>::<Method>" ("IAudioClient::Initialize", "IAudioCaptureClient::GetBuffer").
//
// Stream objects belong to the thread that made them; the world and the open-stream
// counts are shared under their own locks.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/audio.hpp"
#include "platform/sim/audio/audio_world.hpp"
#include "platform/sim/audio/wasapi_sim.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/wide_text.hpp"

namespace orvex::platform::sim {
namespace {

using namespace audio;

// Started capture streams per endpoint id: a capture endpoint's meter moves only while one runs.
struct OpenStreams {
  std::mutex mutex;
  std::map<std::string, int> by_id;
};
// Never destroyed, so a Stream whose destructor runs during exit can still count itself down.
OpenStreams& open_streams() {
  static auto* s = new OpenStreams;
  return *s;
}
void count_stream(const std::string& id, int delta) {
  auto& s = open_streams();
  std::lock_guard lock(s.mutex);
  s.by_id[id] += delta;
}

// Where a stream's signal comes from: one endpoint, or one process's sessions.
struct Source {
  std::string endpoint_id;
  std::optional<std::uint32_t> pid;

  // Looks the world up again on each call, so a change of signal or state reaches a running
  // stream. An endpoint that is gone or not active is an error, while a process with no sessions
  // is an empty list, which get_buffer turns into silence.
  std::expected<std::vector<AudioSignal>, HResult> signals() const {
    if (pid) return audio_world().process_signals(*pid);
    auto e = audio_world().endpoint(endpoint_id);
    if (!e || e->state != DEVICE_STATE_ACTIVE) return std::unexpected(AUDCLNT_E_DEVICE_INVALIDATED);
    // An endpoint carries its own signal; its sessions' signals are not mixed in.
    return std::vector<AudioSignal>{e->signal};
  }
};

// State shared by one audio client and the capture clients made from it, through a shared_ptr, so
// either may be dropped first. The steps are Initialize (format), Start (started, origin), then
// rounds of get_buffer (held, bytes) and release_buffer (delivered).
struct Stream {
  Source source;
  std::optional<WaveFormat> format;  // set by Initialize
  std::optional<std::chrono::steady_clock::time_point> started;
  std::uint64_t origin = 0;     // the desktop clock's frame at `started`, counted from its epoch
  std::uint64_t delivered = 0;  // frames handed out and released
  std::uint32_t held = 0;       // frames of the packet not yet released
  std::vector<std::uint8_t> bytes;
  bool counted = false;
  ~Stream() {
    if (counted) count_stream(source.endpoint_id, -1);
  }
};

void write_value(std::uint8_t* out, float v, const WaveFormat& f) {
  const bool is_float = f.format_tag == WAVE_FORMAT_IEEE_FLOAT ||
                        (f.format_tag == WAVE_FORMAT_EXTENSIBLE && f.float_subformat);
  // Summed sessions can pass full scale: 0.8 + 0.7 is cut to 1, where 1.5 * 32767 would not fit a
  // 16-bit sample and would wrap.
  v = std::clamp(v, -1.0f, 1.0f);
  if (is_float && f.bits_per_sample == 32) {
    std::memcpy(out, &v, 4);
    return;
  }
  const int bytes = f.bits_per_sample / 8;
  // Integer samples are signed and little-endian, scaled by the largest positive value and
  // truncated: at 16 bits 0.5 is 0.5 * 32767 = 16383, or 0x3FFF, written as FF 3F.
  const auto full = static_cast<std::int64_t>(v * static_cast<double>((1ll << (f.bits_per_sample - 1)) - 1));
  for (int b = 0; b < bytes; ++b) out[b] = static_cast<std::uint8_t>(full >> (8 * b));
}

class SimCaptureClient final : public CaptureClient {
 public:
  explicit SimCaptureClient(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  // Checks the source before sizing the packet, so that a reader polling here learns of a lost
  // device. 25 ms after the start at 48000 there are 1200 frames due and the answer is 480; 0
  // means nothing is waiting.
  std::expected<std::uint32_t, HResult> next_packet_size() override {
    if (auto hr = sim::take_failure("IAudioCaptureClient::GetNextPacketSize")) return std::unexpected(*hr);
    if (auto ok = s_->source.signals(); !ok) return std::unexpected(ok.error());
    return std::min(due(), packet_frames());
  }

  std::expected<CapturePacket, HResult> get_buffer() override {
    if (auto hr = sim::take_failure("IAudioCaptureClient::GetBuffer")) return std::unexpected(*hr);
    // The last packet must be released first, as its bytes are about to be overwritten. An empty
    // packet leaves `held` at 0 and needs no release.
    if (s_->held != 0) return std::unexpected(AUDCLNT_E_OUT_OF_ORDER);
    auto signals = s_->source.signals();
    if (!signals) return std::unexpected(signals.error());
    // Must come before `delivered` is used below, since due() moves it past frames lost to an
    // overrun. A packet may be short: 5 ms at 48000 gives 240 frames.
    const std::uint32_t frames = std::min(due(), packet_frames());
    const auto& f = *s_->format;
    s_->bytes.assign(static_cast<std::size_t>(frames) * f.block_align(), 0);
    // Silent when no signal has a peak, which includes a process with no sessions. The zeroed
    // bytes are then already right, as 0 is silence for float and signed integer samples alike,
    // and the loop is skipped.
    bool silent = true;
    for (const auto& sig : *signals) silent = silent && sig.peak() == 0.0f;
    for (std::uint32_t i = 0; i < frames && !silent; ++i) {
      float v = 0;
      // Indexing from the stream's start, not the packet's, carries the phase across packets:
      // after 480 released frames the next packet begins at sample 480.
      for (const auto& sig : *signals) v += sig.sample(s_->delivered + i, f.samples_per_sec, s_->origin);
      for (std::uint16_t c = 0; c < f.channels; ++c)
        write_value(s_->bytes.data() + i * f.block_align() + c * (f.bits_per_sample / 8u), v, f);
    }
    s_->held = frames;
    // The device's position as a time: frame `delivered` was captured that long after the start.
    std::optional<std::chrono::nanoseconds> at;
    if (s_->started)
      at = s_->started->time_since_epoch() +
           std::chrono::nanoseconds(s_->delivered * 1'000'000'000ull / f.samples_per_sec);
    return CapturePacket{s_->bytes.data(), frames, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0u, at};
  }

  // All or nothing: 480 held frames are released as 480, or as 0, which leaves `delivered` alone
  // so the same frames can be handed out again. Any other count is refused and the packet stays
  // held.
  HResult release_buffer(std::uint32_t frames) override {
    if (auto hr = sim::take_failure("IAudioCaptureClient::ReleaseBuffer")) return *hr;
    if (frames != 0 && frames != s_->held) return E_INVALIDARG;
    s_->delivered += frames;
    s_->held = 0;
    return S_OK;
  }

 private:
  std::uint32_t packet_frames() const { return std::max(1u, s_->format->samples_per_sec / 100); }

  // Frames the device has captured and not handed out; a full 100 ms buffer drops its oldest.
  std::uint32_t due() {
    if (!s_->started) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(desktop().clock().now() - *s_->started);
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ns.count())) *
                       s_->format->samples_per_sec / 1'000'000'000ull;
    const std::uint64_t buffer = s_->format->samples_per_sec / 10;
    // With nothing read for 250 ms at 48000, total is 12000 and the buffer 4800, so `delivered`
    // jumps from 0 to 7200 and 4800 frames are due. Calling due() can therefore change the
    // stream's position.
    if (total > s_->delivered + buffer) s_->delivered = total - buffer;
    return static_cast<std::uint32_t>(total - std::min<std::uint64_t>(total, s_->delivered));
  }

  std::shared_ptr<Stream> s_;
};

class SimAudioClient final : public AudioClient {
 public:
  // `mix` is a copy taken at activation and is empty for process loopback, which has no mix
  // format; `flow` decides whether the loopback flag is allowed.
  SimAudioClient(Source source, std::optional<WaveFormat> mix, DataFlow flow)
      : s_(std::make_shared<Stream>()), mix_(mix), flow_(flow) {
    s_->source = std::move(source);
  }

  std::expected<WaveFormat, HResult> mix_format() override {
    if (auto hr = sim::take_failure("IAudioClient::GetMixFormat")) return std::unexpected(*hr);
    if (!mix_) return std::unexpected(E_NOTIMPL);
    return *mix_;
  }

  // The buffer duration is ignored, the device buffer being fixed at 100 ms. The format is stored
  // last, so a refused call leaves the stream uninitialised and can be tried again, while a call
  // after a success is refused.
  HResult initialize(std::uint32_t flags, std::int64_t, const WaveFormat& format) override {
    if (auto hr = sim::take_failure("IAudioClient::Initialize")) return *hr;
    if (s_->format) return AUDCLNT_E_ALREADY_INITIALIZED;
    if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0 && flow_ != DataFlow::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (auto ok = s_->source.signals(); !ok) return ok.error();
    // Nothing is resampled: the capture client computes samples straight at the stored rate and
    // channel count, so this flag just lifts the need to match the mix format. With no mix format
    // there is nothing to compare.
    const bool converts = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!converts && mix_ && (format.samples_per_sec != mix_->samples_per_sec || format.channels != mix_->channels ||
                              format.bits_per_sample != mix_->bits_per_sample))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    s_->format = format;
    return S_OK;
  }

  std::expected<std::unique_ptr<CaptureClient>, HResult> capture_client() override {
    if (auto hr = sim::take_failure("IAudioClient::GetService")) return std::unexpected(*hr);
    if (!s_->format) return std::unexpected(AUDCLNT_E_NOT_INITIALIZED);
    return std::make_unique<SimCaptureClient>(s_);
  }

  HResult start() override {
    if (auto hr = sim::take_failure("IAudioClient::Start")) return *hr;
    if (!s_->format) return AUDCLNT_E_NOT_INITIALIZED;
    if (!s_->started) {
      s_->started = desktop().clock().now();
      const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(s_->started->time_since_epoch());
      // Dividing to microseconds first gives the product far more room: nanoseconds times 48000
      // would overflow 64 bits after about four days of clock time. 2.5 s since the epoch is
      // 2500000 * 48000 / 1000000 = 120000 frames.
      s_->origin = static_cast<std::uint64_t>(std::max<std::int64_t>(0, since_epoch.count())) / 1000 *
                   s_->format->samples_per_sec / 1'000'000;
    }
    // Counted once however often it starts, and not at all for a process source, which has no
    // endpoint whose meter would follow it.
    if (!s_->counted && !s_->source.pid) count_stream(s_->source.endpoint_id, 1);
    s_->counted = !s_->source.pid;
    return S_OK;
  }

  HResult stop() override {
    if (auto hr = sim::take_failure("IAudioClient::Stop")) return *hr;
    return s_->format ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
  }

 private:
  std::shared_ptr<Stream> s_;
  std::optional<WaveFormat> mix_;
  DataFlow flow_;
};

class SimMeter final : public MeterInformation {
 public:
  explicit SimMeter(std::function<std::expected<float, HResult>()> read) : read_(std::move(read)) {}
  std::expected<float, HResult> peak_value() override {
    if (auto hr = sim::take_failure("IAudioMeterInformation::GetPeakValue")) return std::unexpected(*hr);
    return read_();
  }

 private:
  std::function<std::expected<float, HResult>()> read_;
};

class SimSession final : public AudioSession {
 public:
  // A copy of the session as it was when listed: later changes in the world reach neither this
  // object nor its meter, unlike the endpoint's meter, which looks the endpoint up at each
  // reading.
  SimSession(std::uint32_t pid, AudioSignal signal) : pid_(pid), signal_(signal) {}
  std::expected<std::uint32_t, HResult> process_id() override {
    if (auto hr = sim::take_failure("IAudioSessionControl2::GetProcessId")) return std::unexpected(*hr);
    return pid_;
  }
  std::expected<std::unique_ptr<MeterInformation>, HResult> meter() override {
    if (auto hr = sim::take_failure("IAudioSessionControl::QueryInterface")) return std::unexpected(*hr);
    const float peak = signal_.peak();
    return std::make_unique<SimMeter>([peak]() -> std::expected<float, HResult> { return peak; });
  }

 private:
  std::uint32_t pid_;
  AudioSignal signal_;
};

class SimDevice final : public Device {
 public:
  // Holds the id alone and looks the endpoint up in each call that needs more, so the object can
  // outlive its endpoint: state() then says not present, friendly_name() is empty, and the
  // activations and sessions() fail.
  explicit SimDevice(std::string id) : id_(std::move(id)) {}

  std::expected<std::u16string, HResult> id() override {
    if (auto hr = sim::take_failure("IMMDevice::GetId")) return std::unexpected(*hr);
    return sim_endpoint_id_utf16(id_);
  }
  std::expected<std::uint32_t, HResult> state() override {
    if (auto hr = sim::take_failure("IMMDevice::GetState")) return std::unexpected(*hr);
    auto e = audio_world().endpoint(id_);
    return e ? e->state : DEVICE_STATE_NOTPRESENT;
  }
  std::expected<std::u16string, HResult> friendly_name() override {
    if (auto hr = sim::take_failure("IPropertyStore::GetValue")) return std::unexpected(*hr);
    auto e = audio_world().endpoint(id_);
    if (!e || !e->name) return std::u16string();  // VT_EMPTY
    return utf16_from_utf8(*e->name);
  }
  std::expected<std::unique_ptr<AudioClient>, HResult> activate_audio_client() override {
    if (auto hr = sim::take_failure("IMMDevice::Activate")) return std::unexpected(*hr);
    auto e = active();
    if (!e) return std::unexpected(e.error());
    return std::make_unique<SimAudioClient>(Source{id_, std::nullopt}, e->format, e->flow);
  }
  std::expected<std::unique_ptr<MeterInformation>, HResult> activate_meter() override {
    if (auto hr = sim::take_failure("IMMDevice::Activate")) return std::unexpected(*hr);
    if (auto e = active(); !e) return std::unexpected(e.error());
    return std::make_unique<SimMeter>([id = id_]() -> std::expected<float, HResult> {
      auto e = audio_world().endpoint(id);
      if (!e || e->state != DEVICE_STATE_ACTIVE) return std::unexpected(AUDCLNT_E_DEVICE_INVALIDATED);
      // The built-in microphone reads 0 until a stream on it has been started, then its level of
      // 0.05.
      if (e->flow == DataFlow::Capture && open_capture_streams(id) == 0) return 0.0f;
      return e->signal.peak();
    });
  }
  std::expected<std::vector<std::unique_ptr<AudioSession>>, HResult> sessions() override {
    if (auto hr = sim::take_failure("IAudioSessionManager2::GetSessionEnumerator")) return std::unexpected(*hr);
    auto e = active();
    if (!e) return std::unexpected(e.error());
    std::vector<std::unique_ptr<AudioSession>> out;
    for (const auto& s : e->sessions) out.push_back(std::make_unique<SimSession>(s.pid, s.signal));
    return out;
  }

 private:
  std::expected<AudioEndpoint, HResult> active() const {
    auto e = audio_world().endpoint(id_);
    if (!e || e->state != DEVICE_STATE_ACTIVE) return std::unexpected(AUDCLNT_E_DEVICE_INVALIDATED);
    return *e;
  }
  std::string id_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  std::expected<std::unique_ptr<Device>, HResult> default_audio_endpoint(DataFlow flow) override {
    if (auto hr = sim::take_failure("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) return std::unexpected(*hr);
    auto e = audio_world().default_endpoint(flow);
    if (!e) return std::unexpected(HRESULT_NOT_FOUND);
    return std::make_unique<SimDevice>(e->id);
  }
  // Finds an endpoint in whatever state; activating a client or meter on it is what needs it
  // active.
  std::expected<std::unique_ptr<Device>, HResult> get_device(const std::u16string& id) override {
    if (auto hr = sim::take_failure("IMMDeviceEnumerator::GetDevice")) return std::unexpected(*hr);
    const auto utf8 = utf8_from_utf16(id);
    if (!audio_world().endpoint(utf8)) return std::unexpected(HRESULT_NOT_FOUND);
    return std::make_unique<SimDevice>(utf8);
  }
  std::expected<std::vector<std::unique_ptr<Device>>, HResult> enum_audio_endpoints(DataFlow flow,
                                                                                  std::uint32_t mask) override {
    if (auto hr = sim::take_failure("IMMDeviceEnumerator::EnumAudioEndpoints")) return std::unexpected(*hr);
    std::vector<std::unique_ptr<Device>> out;
    for (const auto& e : audio_world().endpoints())
      if (e.flow == flow && (e.state & mask) != 0) out.push_back(std::make_unique<SimDevice>(e.id));
    return out;
  }
};

class SimActivation final : public ActivationOperation {
 public:
  explicit SimActivation(std::uint32_t pid) : pid_(pid) {}
  // Two levels of failure: an unexpected HResult says the query itself failed, a Result with a
  // failing code says the activation did. The pid is checked here, when the result is asked for,
  // and not when activation began.
  std::expected<Result, HResult> activate_result() override {
    if (auto hr = sim::take_failure("IActivateAudioInterfaceAsyncOperation::GetActivateResult")) return std::unexpected(*hr);
    if (auto hr = sim::take_failure("ActivateAudioInterfaceAsync::Result")) return Result{*hr, nullptr};
    const bool known = pid_ == static_cast<std::uint32_t>(::getpid()) || desktop().process(pid_).has_value();
    if (!known) return Result{E_INVALIDARG, nullptr};
    return Result{S_OK, std::make_unique<SimAudioClient>(Source{{}, pid_}, std::nullopt, DataFlow::Render)};
  }

 private:
  std::uint32_t pid_;
};

}  // namespace

int open_capture_streams(const std::string& endpoint_id) {
  auto& s = open_streams();
  std::lock_guard lock(s.mutex);
  auto it = s.by_id.find(endpoint_id);
  return it == s.by_id.end() ? 0 : it->second;
}

std::u16string sim_endpoint_id_utf16(const std::string& id) {
  // "\uD800" written in an id stands for an unpaired surrogate, as Windows can hand out.
  auto out = utf16_from_utf8(id);
  for (std::size_t at = 0; (at = out.find(u"\\uD800", at)) != std::u16string::npos;) out.replace(at, 6, 1, u'\xD800');
  return out;
}

}  // namespace orvex::platform::sim

namespace orvex::platform::audio {

std::expected<std::unique_ptr<DeviceEnumerator>, HResult> create_device_enumerator() {
  if (auto hr = sim::take_failure("CoCreateInstance(MMDeviceEnumerator)")) return std::unexpected(*hr);
  return std::make_unique<sim::SimEnumerator>();
}

// `completed` runs inside this call, on the caller's thread and before the operation is returned,
// so a callback must not expect the caller to hold the operation yet.
std::expected<std::shared_ptr<ActivationOperation>, HResult> activate_process_loopback(
    std::uint32_t pid, std::uint32_t, std::function<void()> completed) {
  if (auto hr = sim::take_failure("ActivateAudioInterfaceAsync")) return std::unexpected(*hr);
  auto operation = std::make_shared<sim::SimActivation>(pid);
  // An injected "ActivateCompleted" failure is an activation that never completes.
  if (!sim::take_failure("ActivateCompleted") && completed) completed();
  return operation;
}

}  // namespace orvex::platform::audio

namespace orvex::platform {

std::expected<std::vector<std::uint32_t>, HResult> enum_processes(std::size_t capacity) {
  if (auto hr = sim::take_failure("EnumProcesses")) return std::unexpected(*hr);
  std::vector<std::uint32_t> pids{static_cast<std::uint32_t>(::getpid())};
  for (const auto& p : sim::desktop().snapshot().processes) pids.push_back(p.pid);
  // Cut without an error: a result of exactly `capacity` entries may be incomplete, and a caller
  // wanting all must ask again with more room. This process's own pid comes first, so it is the
  // last to be cut.
  if (pids.size() > capacity) pids.resize(capacity);
  return pids;
}

}  // namespace orvex::platform
