// The NVIDIA back end: the driver's encode API (nvEncodeAPI64.dll, loaded at run time) on
// the capture's Direct3D 11 device, synchronous, preset P1 with ultra-low-latency tuning,
// High profile, CBR, no B pictures, an IDR picture every second's worth of frames. Takes
// the captured BGRA texture itself or the converter's NV12 texture.
//
// Threading: created, used and released on the encoder worker's thread only.
#include <fmt/format.h>

#include <vector>

#include "platform/library.hpp"
#include "platform/nvenc_api.h"
#include "platform/wide_text.hpp"
#include "replay/capture/capture_session.hpp"
#include "replay/profile/config_rules.hpp"
#include "replay/encoder/encoded_output.hpp"
#include "replay/encoder/hardware_encoder.hpp"

namespace orvex::replay::encoder {
namespace {

namespace d3d11 = platform::d3d11;

// Upper limit for cached texture registrations; a further texture flushes them all in
// registration_for.
constexpr std::size_t kMaxRegistrations = 8;
// Bytes offered to the driver for the SPS and PPS in fetch_sequence_params; a larger reported size
// is rejected.
constexpr std::uint32_t kSequenceBufferSize = 1024;

// One texture made known to the NVENC session. The reference keeps the texture alive while the
// driver holds its registration, and keeps its address from being reused by another texture, which
// would match this entry wrongly.
struct Registration {
  d3d11::Ref<d3d11::Texture2D> texture;
  std::uint32_t format = 0;
  void* handle = nullptr;
};

// The encoder configuration and the initialise parameters that point at it.
struct NvencParams {
  NV_ENC_CONFIG config{};
  // build_config leaves its encodeConfig pointer null, because the struct is returned by value and
  // a pointer into it could be left dangling. Each caller sets the pointer on its own copy just
  // before the driver call.
  NV_ENC_INITIALIZE_PARAMS init{};
};

// Owns the loaded library, the driver session and everything created in it. open_session
// constructs it with an open session, then initialize and create_bitstream_buffer must succeed in
// that order before a picture can be encoded. Each encode call registers or finds its texture,
// maps it, encodes, reads the output and unmaps, so no picture is pending between calls.
class NvencEncoder final : public HardwareEncoder {
 public:
  // Takes over both the library and the open session, so from here on the destructor closes them,
  // even if a later opening step fails.
  NvencEncoder(platform::Library library, const NV_ENCODE_API_FUNCTION_LIST& functions, void* handle,
               EncodeSize size, std::uint32_t fps, std::uint32_t bitrate_bps)
      : library_(std::move(library)), functions_(functions), encoder_handle_(handle), width_(size.width),
        height_(size.height), fps_(fps), bitrate_bps_(bitrate_bps) {}
  ~NvencEncoder() override { drop(); }

  std::string encoder_name() const override { return "NVIDIA NVENC (H.264)"; }
  EncodeSize encode_size() const override { return {width_, height_}; }
  bool supports_bgra_input() const override { return true; }

  std::expected<EncodeOutput, ReplayError> encode_bgra(const capture::CapturedFrame& frame, std::uint64_t pts_us,
                                                       std::uint32_t duration_us, bool force_keyframe) override {
    // NVENC names the format by its 32-bit word, alpha in the top byte. In little-endian memory
    // that is the byte order B, G, R, A, which matches the captured texture.
    return encode_texture(frame.texture, NV_ENC_BUFFER_FORMAT_ARGB, pts_us, duration_us, force_keyframe);
  }
  std::expected<EncodeOutput, ReplayError> encode_nv12(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                       std::uint64_t pts_us, std::uint32_t duration_us,
                                                       bool force_keyframe) override {
    return encode_texture(texture, NV_ENC_BUFFER_FORMAT_NV12, pts_us, duration_us, force_keyframe);
  }
  std::expected<void, ReplayError> reconfigure_encoder(const settings::ReplayConfig& config, std::uint32_t width,
                                                       std::uint32_t height) override;

  // Opening steps, called once by open_nvenc_encoder; fetch_sequence_params also runs after each
  // successful reconfiguration.
  std::expected<void, ReplayError> initialize();
  std::expected<void, ReplayError> create_bitstream_buffer();
  void fetch_sequence_params();

 private:
  std::expected<NvencParams, ReplayError> build_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                       std::uint32_t bitrate_bps);
  std::expected<void*, ReplayError> registration_for(const d3d11::Ref<d3d11::Texture2D>& texture, std::uint32_t format);
  std::expected<EncodeOutput, ReplayError> encode_texture(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                          std::uint32_t format, std::uint64_t pts_us,
                                                          std::uint32_t duration_us, bool force_keyframe);
  std::expected<EncodeOutput, ReplayError> encode_mapped(void* mapped, std::uint32_t format, std::uint64_t pts_us,
                                                         std::uint32_t duration_us, bool force_keyframe);
  std::string last_error_text() const;
  // Must be called before another driver call on the session, since the text describes the most
  // recent error.
  std::string status_text(std::string_view call, NVENCSTATUS status) const {
    return fmt::format("{} failed ({}): {}", call, status, last_error_text());
  }
  void unregister_all();
  void drop();

  std::vector<Registration> registrations_;
  // The latest SPS and PPS, refreshed from the driver's sequence header and from each encoded
  // picture, and passed along with each output.
  ParameterSets sets_;
  platform::Library library_;
  // These pointers lead into the loaded library, so they may be called only while library_ is
  // held.
  NV_ENCODE_API_FUNCTION_LIST functions_{};
  void* encoder_handle_ = nullptr;
  // The single output buffer, shared by all pictures. It works because encode_mapped locks, reads
  // and unlocks it before the next picture is submitted.
  void* bitstream_buffer_ = nullptr;
  // Size, rate and bitrate the session currently runs with; reconfigure_encoder changes them only
  // after the driver has accepted the new ones.
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_bps_ = 0;
  // Goes up with each submission, including one that fails, and carries on across
  // reconfigurations.
  std::uint32_t frame_index_ = 0;
};

std::string NvencEncoder::last_error_text() const {
  // The function is optional here: without it, or with a null or empty text, the message falls
  // back to a fixed phrase so that error reporting itself can't fail.
  const char* text = functions_.nvEncGetLastErrorString ? functions_.nvEncGetLastErrorString(encoder_handle_) : nullptr;
  if (!text || !*text) return "unknown NVENC error";
  // The driver's bytes as UTF-8, whatever does not decode replaced by U+FFFD.
  return platform::lossy_utf8(text);
}

// Starts from the driver's preset and overrides only the fields that matter here. It changes no
// member, so reconfigure_encoder can call it with new values while the old ones still apply.
std::expected<NvencParams, ReplayError> NvencEncoder::build_config(std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t fps, std::uint32_t bitrate_bps) {
  if (!functions_.nvEncGetEncodePresetConfigEx) return std::unexpected(init_error("nvEncGetEncodePresetConfigEx missing"));
  NV_ENC_PRESET_CONFIG preset{};
  // NVENC checks the version field of each struct, and the nested configuration has its own.
  // Leaving either at zero makes the call fail.
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  const auto status = functions_.nvEncGetEncodePresetConfigEx(encoder_handle_, NV_ENC_CODEC_H264_GUID,
                                                              NV_ENC_PRESET_P1_GUID,
                                                              NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
  if (status != NV_ENC_SUCCESS)
    return std::unexpected(init_error(status_text("nvEncGetEncodePresetConfigEx", status)));
  NvencParams p;
  p.config = preset.presetCfg;
  auto& c = p.config;
  c.version = NV_ENC_CONFIG_VER;
  c.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
  c.gopLength = fps;
  // A distance of 1 between P pictures means no B pictures. Together with the zero lookahead
  // below, the driver need not hold frames back, which encode_mapped relies on: it reads the
  // output right after each submission and treats any status other than success, including a
  // request for more input, as an error.
  c.frameIntervalP = 1;
  c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  c.rcParams.version = NV_ENC_RC_PARAMS_VER;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  // Constant bitrate, so average and maximum are the same.
  c.rcParams.averageBitRate = c.rcParams.maxBitRate = bitrate_bps;
  // The rate control buffer holds half a second of stream: at 20,000,000 bits per second that is
  // 10,000,000 bits. It limits how far one large picture can exceed the average.
  c.rcParams.vbvBufferSize = c.rcParams.vbvInitialDelay = bitrate_bps / 2;
  c.rcParams.zeroReorderDelay = 1;
  c.rcParams.lookaheadDepth = 0;
  c.encodeCodecConfig.h264Config.hierarchicalPFrames = 1;
  c.encodeCodecConfig.h264Config.hierarchicalBFrames = 0;
  // Set along with gopLength so that each group of pictures opens with an IDR picture: at 60
  // frames per second, one every 60 frames.
  c.encodeCodecConfig.h264Config.idrPeriod = fps;
  auto& i = p.init;
  i.version = NV_ENC_INITIALIZE_PARAMS_VER;
  i.encodeGUID = NV_ENC_CODEC_H264_GUID;
  i.presetGUID = NV_ENC_PRESET_P1_GUID;
  // Using the encode size as the display aspect ratio gives square pixels.
  i.encodeWidth = i.darWidth = width;
  i.encodeHeight = i.darHeight = height;
  i.frameRateNum = fps;
  i.frameRateDen = 1;
  // Without async mode there are no completion events; nvEncLockBitstream waits for the picture
  // instead.
  i.enableEncodeAsync = 0;
  // The driver picks the picture types, so encode_mapped sets none and asks for a keyframe through
  // flags.
  i.enablePTD = 1;
  // The largest size a later reconfiguration may use without a new session: 1920×1080 can grow to
  // 2560×1440, but a size beyond these limits is refused by the driver.
  i.maxEncodeWidth = 3840;
  i.maxEncodeHeight = 2160;
  i.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  return p;
}

std::expected<void, ReplayError> NvencEncoder::initialize() {
  auto params = build_config(width_, height_, fps_, bitrate_bps_);
  if (!params) return std::unexpected(params.error());
  // Set here, on the copy that stays in place until the driver call returns.
  params->init.encodeConfig = &params->config;
  if (!functions_.nvEncInitializeEncoder) return std::unexpected(init_error("nvEncInitializeEncoder missing"));
  const auto status = functions_.nvEncInitializeEncoder(encoder_handle_, &params->init);
  if (status != NV_ENC_SUCCESS) return std::unexpected(init_error(status_text("nvEncInitializeEncoder", status)));
  return {};
}

std::expected<void, ReplayError> NvencEncoder::create_bitstream_buffer() {
  if (!functions_.nvEncCreateBitstreamBuffer) return std::unexpected(init_error("nvEncCreateBitstreamBuffer missing"));
  NV_ENC_CREATE_BITSTREAM_BUFFER params{};
  params.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  const auto status = functions_.nvEncCreateBitstreamBuffer(encoder_handle_, &params);
  // A null buffer counts as a failure even with a success status, as encode_mapped passes this
  // pointer on unchecked.
  if (status != NV_ENC_SUCCESS || !params.bitstreamBuffer)
    return std::unexpected(init_error(status_text("nvEncCreateBitstreamBuffer", status)));
  bitstream_buffer_ = params.bitstreamBuffer;
  return {};
}

// Gets the parameter sets ahead of the first picture. It is best effort: each failure returns
// quietly and leaves sets_ as it was, since encode_mapped also updates the sets from the pictures
// themselves.
void NvencEncoder::fetch_sequence_params() {
  if (!functions_.nvEncGetSequenceParams) return;
  std::vector<std::uint8_t> buffer(kSequenceBufferSize);
  std::uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = kSequenceBufferSize;
  payload.spsppsBuffer = buffer.data();
  payload.outSPSPPSPayloadSize = &size;
  if (functions_.nvEncGetSequenceParams(encoder_handle_, &payload) != NV_ENC_SUCCESS) return;
  // The size comes from the driver and sets the length of the span below, so it must not exceed
  // the 1024 bytes allocated.
  if (size == 0 || size > kSequenceBufferSize) return;
  // The header arrives as Annex B, with start codes, and goes through the same conversion as
  // encoded pictures.
  auto split = annexb_to_length_prefixed(std::span(buffer.data(), size));
  sets_.update(split);
}

// Changes size, rate and bitrate in the open session, without closing it. The members are written
// only after the driver has accepted the change, so an error returned from here leaves them
// describing the previous settings.
std::expected<void, ReplayError> NvencEncoder::reconfigure_encoder(const settings::ReplayConfig& config,
                                                                   std::uint32_t width, std::uint32_t height) {
  if (!functions_.nvEncReconfigureEncoder) return std::unexpected(init_error("nvEncReconfigureEncoder missing"));
  const auto fps = frames_per_second(config.framerate);
  const auto bitrate = config_bitrate_bps(config);
  auto params = build_config(width, height, fps, bitrate);
  if (!params) return std::unexpected(params.error());
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  reconfigure.reInitEncodeParams = params->init;
  reconfigure.reInitEncodeParams.encodeConfig = &params->config;
  // The reset drops rate control state and references from the old settings, and the forced IDR
  // picture lets decoding start cleanly with the new ones.
  reconfigure.resetEncoder = 1;
  reconfigure.forceIDR = 1;
  const auto status = functions_.nvEncReconfigureEncoder(encoder_handle_, &reconfigure);
  if (status != NV_ENC_SUCCESS) return std::unexpected(init_error(status_text("nvEncReconfigureEncoder", status)));
  // Registrations were made with the old width and height, so a new size makes them useless. A
  // change of only rate or bitrate keeps them and saves registering each texture again.
  if (width != width_ || height != height_) unregister_all();
  width_ = width;
  height_ = height;
  fps_ = fps;
  bitrate_bps_ = bitrate;
  // New settings can change the SPS, which carries the picture size, so the stored sets are
  // fetched again before the next picture.
  fetch_sequence_params();
  return {};
}

std::expected<void*, ReplayError> NvencEncoder::registration_for(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                                 std::uint32_t format) {
  for (const auto& r : registrations_) {
    // The format is part of the key because the driver ties each registration to one; the same
    // texture in another format needs its own entry.
    if (r.texture == texture && r.format == format && r.handle) return r.handle;
  }
  // Flushing here is allowed because no input is mapped at this point: encode_texture unmaps its
  // input before it returns.
  if (registrations_.size() >= kMaxRegistrations) unregister_all();
  if (!functions_.nvEncRegisterResource) return std::unexpected(encode_error("nvEncRegisterResource missing"));
  NV_ENC_REGISTER_RESOURCE params{};
  params.version = NV_ENC_REGISTER_RESOURCE_VER;
  params.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
  // The session's encode size, not one read from the texture, so the caller must pass a texture of
  // that size.
  params.width = width_;
  params.height = height_;
  params.resourceToRegister = texture.get();
  params.bufferFormat = format;
  params.bufferUsage = NV_ENC_INPUT_IMAGE;
  const auto status = functions_.nvEncRegisterResource(encoder_handle_, &params);
  if (status != NV_ENC_SUCCESS || !params.registeredResource)
    return std::unexpected(encode_error(status_text("nvEncRegisterResource", status)));
  registrations_.push_back({texture, format, params.registeredResource});
  return params.registeredResource;
}

std::expected<EncodeOutput, ReplayError> NvencEncoder::encode_texture(const d3d11::Ref<d3d11::Texture2D>& texture,
                                                                      std::uint32_t format, std::uint64_t pts_us,
                                                                      std::uint32_t duration_us, bool force_keyframe) {
  auto handle = registration_for(texture, format);
  if (!handle) return std::unexpected(handle.error());
  // All five functions are checked before anything is mapped. Otherwise a missing unmap or unlock
  // function would show up only once the input was mapped or the output locked, with no way to
  // undo it.
  const std::pair<std::string_view, bool> required[] = {
      {"nvEncMapInputResource", functions_.nvEncMapInputResource != nullptr},
      {"nvEncUnmapInputResource", functions_.nvEncUnmapInputResource != nullptr},
      {"nvEncEncodePicture", functions_.nvEncEncodePicture != nullptr},
      {"nvEncLockBitstream", functions_.nvEncLockBitstream != nullptr},
      {"nvEncUnlockBitstream", functions_.nvEncUnlockBitstream != nullptr},
  };
  for (const auto& [name, present] : required) {
    if (!present) return std::unexpected(encode_error(fmt::format("{} missing", name)));
  }
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = *handle;
  const auto status = functions_.nvEncMapInputResource(encoder_handle_, &map);
  if (status != NV_ENC_SUCCESS || !map.mappedResource)
    return std::unexpected(encode_error(status_text("nvEncMapInputResource", status)));
  // The result is kept rather than returned directly, so the unmap below runs whether encoding
  // succeeded or failed.
  auto output = encode_mapped(map.mappedResource, format, pts_us, duration_us, force_keyframe);
  functions_.nvEncUnmapInputResource(encoder_handle_, map.mappedResource);
  return output;
}

std::expected<EncodeOutput, ReplayError> NvencEncoder::encode_mapped(void* mapped, std::uint32_t format,
                                                                     std::uint64_t pts_us, std::uint32_t duration_us,
                                                                     bool force_keyframe) {
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = width_;
  pic.inputHeight = height_;
  // A forced keyframe also asks for SPS and PPS in the stream, so decoding can begin at that
  // picture. With 0 the driver follows its regular IDR period.
  pic.encodePicFlags = force_keyframe ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
  pic.frameIdx = frame_index_++;
  pic.inputTimeStamp = pts_us;
  pic.inputDuration = duration_us;
  pic.inputBuffer = mapped;
  pic.outputBitstream = bitstream_buffer_;
  pic.bufferFmt = format;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  auto status = functions_.nvEncEncodePicture(encoder_handle_, &pic);
  if (status != NV_ENC_SUCCESS) return std::unexpected(encode_error(status_text("nvEncEncodePicture", status)));
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream_buffer_;
  // Blocks until the picture is finished, which makes the whole encode call synchronous.
  status = functions_.nvEncLockBitstream(encoder_handle_, &lock);
  if (status != NV_ENC_SUCCESS) return std::unexpected(encode_error(status_text("nvEncLockBitstream", status)));
  // Stays empty when the driver reports no data, so no null pointer is read.
  std::span<const std::uint8_t> bytes;
  if (lock.bitstreamBufferPtr && lock.bitstreamSizeInBytes)
    bytes = {static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes};
  // The span points into the driver's buffer, which is valid only while locked, so it is parsed
  // before the unlock below.
  auto split = annexb_to_length_prefixed(bytes);
  // Either sign is enough: the picture type the driver reports or what the parsed stream shows.
  const bool keyframe = lock.pictureType == NV_ENC_PIC_TYPE_IDR || split.is_keyframe;
  // Must come before make_output, so that a picture bringing new parameter sets is delivered with
  // them and not with the previous ones.
  sets_.update(split);
  functions_.nvEncUnlockBitstream(encoder_handle_, bitstream_buffer_);
  return make_output(std::move(split), sets_, encode_size(), pts_us, duration_us, keyframe);
}

// Needs a live session, so drop calls it before destroying the encoder. Clearing the list also
// releases the texture references.
void NvencEncoder::unregister_all() {
  if (functions_.nvEncUnregisterResource) {
    for (const auto& r : registrations_) functions_.nvEncUnregisterResource(encoder_handle_, r.handle);
  }
  registrations_.clear();
}

// Tears down in reverse order of dependence: registrations and the bitstream buffer belong to the
// session, and all the function pointers belong to the library, which therefore goes last. Each
// handle is tested first, because opening may have stopped before the buffer existed.
void NvencEncoder::drop() {
  unregister_all();
  if (bitstream_buffer_ && functions_.nvEncDestroyBitstreamBuffer)
    functions_.nvEncDestroyBitstreamBuffer(encoder_handle_, bitstream_buffer_);
  bitstream_buffer_ = nullptr;
  if (encoder_handle_ && functions_.nvEncDestroyEncoder) functions_.nvEncDestroyEncoder(encoder_handle_);
  encoder_handle_ = nullptr;
  library_.reset();
}

std::string loader_text(platform::HResult hr) { return platform::system_error_text(hr); }

// Steps 1 to 4 of opening: the library, its version, its function list and a session.
std::expected<std::unique_ptr<NvencEncoder>, ReplayError> open_session(d3d11::Device* device,
                                                                       const settings::ReplayConfig& config,
                                                                       EncodeSize size) {
  auto library = platform::load_library("nvEncodeAPI64.dll");
  if (!library) return std::unexpected(init_error("nvEncodeAPI64.dll unavailable: " + loader_text(library.error())));
  auto max_version_fn = platform::get_proc<PNvEncodeAPIGetMaxSupportedVersion>(*library, "NvEncodeAPIGetMaxSupportedVersion");
  if (!max_version_fn)
    return std::unexpected(init_error("NvEncodeAPIGetMaxSupportedVersion missing: " + loader_text(max_version_fn.error())));
  // Used only in the error text below, to help tell a driver that is too old from other failures.
  std::uint32_t max_version = 0;
  if (auto status = (*max_version_fn)(&max_version); status != NV_ENC_SUCCESS)
    return std::unexpected(init_error(fmt::format("NvEncodeAPIGetMaxSupportedVersion failed: status={}", status)));
  auto create_fn = platform::get_proc<PNvEncodeAPICreateInstance>(*library, "NvEncodeAPICreateInstance");
  if (!create_fn) return std::unexpected(init_error("NvEncodeAPICreateInstance missing: " + loader_text(create_fn.error())));
  NV_ENCODE_API_FUNCTION_LIST functions{};
  // Set before the call because the driver uses it to check which function table layout the caller
  // expects.
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (auto status = (*create_fn)(&functions); status != NV_ENC_SUCCESS)
    return std::unexpected(init_error(
        fmt::format("NvEncodeAPICreateInstance failed (driver max=0x{:x}): status={}", max_version, status)));
  if (!functions.nvEncOpenEncodeSessionEx) return std::unexpected(init_error("nvEncOpenEncodeSessionEx missing"));
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  params.device = device;
  params.apiVersion = NVENCAPI_VERSION;
  void* handle = nullptr;
  const auto status = functions.nvEncOpenEncodeSessionEx(&params, &handle);
  // There is no session to ask for an error text yet, so only the status is reported, unlike in
  // the later steps.
  if (status != NV_ENC_SUCCESS || !handle)
    return std::unexpected(init_error(fmt::format("nvEncOpenEncodeSessionEx failed: status={}", status)));
  // The library is moved out only here. On the earlier error returns the local object still owns
  // it.
  return std::make_unique<NvencEncoder>(std::move(*library), functions, handle, size, frames_per_second(config.framerate),
                                        config_bitrate_bps(config));
}

}  // namespace

std::expected<HardwareEncoderPtr, ReplayError> open_nvenc_encoder(const d3d11::Ref<d3d11::Device>& device,
                                                                  const settings::ReplayConfig& config,
                                                                  std::uint32_t width, std::uint32_t height) {
  // On any error return below, the unique pointer destroys the encoder, whose destructor closes
  // the session and releases the library.
  auto encoder = open_session(device.get(), config, {width, height});
  if (!encoder) return std::unexpected(encoder.error());
  // The driver must know the encode settings before it can create an output buffer or report
  // parameter sets, so this step comes first.
  if (auto r = (*encoder)->initialize(); !r) return std::unexpected(r.error());
  if (auto r = (*encoder)->create_bitstream_buffer(); !r) return std::unexpected(r.error());
  (*encoder)->fetch_sequence_params();
  return HardwareEncoderPtr(std::move(*encoder));
}

}  // namespace orvex::replay::encoder
