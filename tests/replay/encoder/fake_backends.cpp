// The scripted back ends: open_nvenc_encoder and open_amf_encoder for the worker's tests.
// Threading: one process-wide state behind a mutex.
#include "replay/encoder/fake_backends.hpp"

#include "runtime/thread.hpp"

namespace orvex::replay::encoder {
namespace fake {
namespace {

// One mutex covers both scripts and the record, so a scripted failure is taken and its call
// recorded as a single step.
struct State {
  std::mutex mutex;
  VendorScript nvenc;
  VendorScript amf;
  Record record;

  // The reference points into the shared state, so the caller must hold the mutex for as long as
  // it uses it.
  VendorScript& of(Vendor vendor) { return vendor == Vendor::Nvenc ? nvenc : amf; }
};

// Built on first use, which the language makes thread-safe; the lock is left to the callers.
State& state() {
  static State s;
  return s;
}

// Takes one scripted failure from `count`, if any is left.
bool take(int& count) {
  // A count of 2 gives true, true and then false, and stays at 0 from there on.
  if (count == 0) return false;
  --count;
  return true;
}

// Keeps no script of its own: each call looks its vendor's script up again. A script set after
// opening therefore reaches encoders that are already open, and two encoders of one vendor draw on
// the same failure counts.
class FakeEncoder final : public HardwareEncoder {
 public:
  FakeEncoder(Vendor vendor, EncodeSize size) : vendor_(vendor), size_(size) {}
  ~FakeEncoder() override {
    // The mutex is not recursive, so an encoder must not be destroyed by code that already holds
    // it.
    std::lock_guard lock(state().mutex);
    state().record.closes.push_back(vendor_);
  }

  std::string encoder_name() const override {
    return std::string(vendor_ == Vendor::Nvenc ? kNvencName : kAmfName);
  }
  EncodeSize encode_size() const override { return size_; }
  bool supports_bgra_input() const override { return vendor_ == Vendor::Nvenc; }

  std::expected<EncodeOutput, ReplayError> encode_bgra(const capture::CapturedFrame& frame, std::uint64_t pts_us,
                                                       std::uint32_t duration_us, bool force_keyframe) override {
    // Refused before encode(), so the attempt is not recorded and uses up no scripted failure.
    if (vendor_ == Vendor::Amf)
      return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncodeFailed, "Direct BGRA unsupported"));
    return encode({vendor_, true, {frame.width, frame.height}, size_, pts_us, duration_us, force_keyframe});
  }

  std::expected<EncodeOutput, ReplayError> encode_nv12(const platform::d3d11::Ref<platform::d3d11::Texture2D>& texture,
                                                       std::uint64_t pts_us, std::uint32_t duration_us,
                                                       bool force_keyframe) override {
    const auto desc = texture->desc();
    if (desc.format != platform::d3d11::Format::NV12)
      return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncodeFailed, "not NV12"));
    return encode({vendor_, false, {desc.width, desc.height}, size_, pts_us, duration_us, force_keyframe});
  }

  std::expected<void, ReplayError> reconfigure_encoder(const settings::ReplayConfig& config, std::uint32_t width,
                                                       std::uint32_t height) override {
    std::lock_guard lock(state().mutex);
    // Recorded before the outcome is known, so rejected attempts show up too.
    state().record.reconfigures.push_back({vendor_, {width, height}, config});
    if (take(state().of(vendor_).reconfigure_failures))
      return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncoderInit, "reconfigure rejected"));
    // Reached on success alone. With one failure scripted at 1280x720, a first request for 960x540
    // leaves the size as it was and a second one changes it.
    size_ = {width, height};
    return {};
  }

 private:
  // Shared end of both input paths: records the call, then lets a scripted failure win over the
  // scripted output.
  std::expected<EncodeOutput, ReplayError> encode(EncodeCall call) {
    Output output = Output::UnitWithHeaders;
    {
      // The lock ends with this block; the output kind is copied out so that the unit is built
      // without it.
      std::lock_guard lock(state().mutex);
      state().record.encodes.push_back(call);
      if (take(state().of(vendor_).encode_failures))
        return std::unexpected(ReplayError::with_text(ReplayErrorKind::EncodeFailed, "scripted encode failure"));
      output = state().of(vendor_).output;
    }
    // A success that carries no frame, which callers must tell apart from an error.
    if (output == Output::Nothing) return std::nullopt;
    // A start code and one NAL header byte. Its low five bits are the H.264 unit type: 0x65 gives
    // 5, a key-frame slice, and 0x41 gives 1, an ordinary one.
    EncodedVideoUnit unit{.data = share_bytes({0, 0, 0, 1, std::uint8_t(call.force_keyframe ? 0x65 : 0x41)}),
                          .pts_us = call.pts_us,
                          .dts_us = call.pts_us,
                          .duration_us = call.duration_us,
                          .is_keyframe = call.force_keyframe};
    if (output == Output::UnitOnly) return EncodedFrame{std::move(unit), std::nullopt};
    // Types 7 (SPS) and 8 (PPS) by the same rule. The size is the current one, so headers follow a
    // reconfiguration.
    CodecHeaders headers{.sps = {0x67, 0x64}, .pps = {0x68}, .width = std::uint16_t(size_.width),
                         .height = std::uint16_t(size_.height)};
    return EncodedFrame{std::move(unit), std::move(headers)};
  }

  Vendor vendor_;
  EncodeSize size_;
};

std::expected<HardwareEncoderPtr, ReplayError> open(Vendor vendor, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(state().mutex);
  state().record.opens.push_back({vendor, {width, height}, std::string(runtime::current_thread_name())});
  // Unlike the failure counts, this error is not used up: each open fails until the script is
  // replaced.
  if (const auto& error = state().of(vendor).open_error) return std::unexpected(*error);
  return std::make_unique<FakeEncoder>(vendor, EncodeSize{width, height});
}

}  // namespace

// Encoders still alive are untouched, and their later destruction lands in the fresh record.
// Destroy them first when closes matter.
void reset() {
  std::lock_guard lock(state().mutex);
  state().nvenc = {};
  state().amf = {};
  state().record = {};
}

void script(Vendor vendor, VendorScript script) {
  std::lock_guard lock(state().mutex);
  // Replaces the whole script: fields the caller leaves out return to their defaults, and failures
  // not yet taken are dropped.
  state().of(vendor) = std::move(script);
}

ReplayError absent_error(Vendor vendor) {
  return ReplayError::with_text(ReplayErrorKind::EncoderInit,
                                vendor == Vendor::Nvenc ? "nvEncodeAPI64.dll not found" : "amfrt64.dll not found");
}

// Affects later opens; an encoder that is already open goes on working.
void remove(Vendor vendor) { script(vendor, {.open_error = absent_error(vendor)}); }

Record record() {
  std::lock_guard lock(state().mutex);
  // The copy is made before the lock is released, so the test gets a snapshot that later calls do
  // not change.
  return state().record;
}

}  // namespace fake

std::expected<HardwareEncoderPtr, ReplayError> open_nvenc_encoder(const platform::d3d11::Ref<platform::d3d11::Device>&,
                                                                  const settings::ReplayConfig&, std::uint32_t width,
                                                                  std::uint32_t height) {
  // The device and the opening configuration are ignored and not recorded; the record holds
  // configurations from reconfigurations alone.
  return fake::open(fake::Vendor::Nvenc, width, height);
}

std::expected<HardwareEncoderPtr, ReplayError> open_amf_encoder(const platform::d3d11::Ref<platform::d3d11::Device>&,
                                                                const settings::ReplayConfig&, std::uint32_t width,
                                                                std::uint32_t height) {
  return fake::open(fake::Vendor::Amf, width, height);
}

}  // namespace orvex::replay::encoder
