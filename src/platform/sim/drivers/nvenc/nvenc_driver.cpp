// The stand-in of the NVIDIA driver's encode library (nvEncodeAPI64.dll): encode sessions
// on a Direct3D 11 device, preset configurations, CBR rate control, registered and mapped
// input textures, synchronous pictures and locked bitstreams, over the software core.
// Every call checks its structure version words and asks the host for an injected failure
// under its own name first; an injected success code for a call that hands back an object
// reports success without the object.
//
// Threading: a session is used by one thread at a time (as the API requires).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/nvenc_api.h"
#include "platform/sim/drivers/h264_core.hpp"
#include "platform/sim/drivers/host_link.hpp"

// C linkage keeps the names unmangled and default visibility exports them, so a program that loads
// the library can look them up by name.
#define ORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex::sim_driver {
namespace {

// Major version above the low four bits, minor version in them: a 12.1 API would give 12 * 16 + 1
// = 193.
constexpr std::uint32_t kMaxSupportedVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// What a registered resource handle points to. The format is the encode API's buffer format,
// checked against the texture's own format before the object is made.
struct Registration {
  void* texture;
  std::uint32_t format;
};
// Points at a Registration owned by the same session. unregister_resource drops these before it
// frees the registration, which keeps the pointer valid.
struct Mapping {
  Registration* registration;
};
// An output buffer has no fixed size: it holds the access unit of the last picture encoded into
// it. One that was not encoded into yet locks as zero bytes.
struct Bitstream {
  AccessUnit unit;
  std::uint32_t picture_type = NV_ENC_PIC_TYPE_P;
  std::uint64_t timestamp = 0;
};

// The object behind the opaque encoder handle. A null core means opened but not initialised. The
// three lists own the objects whose raw addresses go out as handles; the unique_ptr layer keeps
// those addresses stable when a vector grows.
struct Session {
  void* device = nullptr;
  std::unique_ptr<H264Core> core;
  std::uint32_t max_width = 0, max_height = 0;
  bool force_idr = false;  // a reconfiguration asked for an IDR picture next
  std::vector<std::unique_ptr<Registration>> registrations;
  std::vector<std::unique_ptr<Mapping>> mappings;
  std::vector<std::unique_ptr<Bitstream>> buffers;
  std::string last_error;

  // Keeps the text for last_error and passes the status through, so a call can end in one return
  // statement. It must not throw, because guarded also calls it from its catch handlers.
  NVENCSTATUS fail(NVENCSTATUS status, const char* call, const char* why) noexcept {
    try {
      last_error = std::string(call) + ": " + why;
    } catch (...) {
      last_error.clear();  // no memory for the text: the status still tells
    }
    return status;
  }
};

// Compares addresses and does not dereference `p`, so null or a handle of another session gives
// null instead of being read.
template <class T>
T* find_owned(std::vector<std::unique_ptr<T>>& list, void* p) {
  auto it = std::find_if(list.begin(), list.end(), [p](const auto& e) { return e.get() == p; });
  return it == list.end() ? nullptr : it->get();
}

// Erasing the unique_ptr frees the object, so the handle is dead once this returns true. A handle
// not in the list leaves it unchanged and gives false.
template <class T>
bool erase_owned(std::vector<std::unique_ptr<T>>& list, void* p) {
  auto it = std::find_if(list.begin(), list.end(), [p](const auto& e) { return e.get() == p; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool same_guid(const NvGuid& a, const NvGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs a call body with the injected failure of `call` answered first and any exception
// turned into a status: nothing may unwind into the caller.
template <class Body>
NVENCSTATUS guarded(Session* session, const char* call, Body&& body) noexcept {
  try {
    if (auto code = injected_failure(call)) {
      // An injected success skips the body too, but leaves the error text alone. Pointers that a
      // call cleared before entering here then stay null.
      if (*code != NV_ENC_SUCCESS && session) session->fail(*code, call, "injected failure");
      return *code;
    }
    return body();
  } catch (const std::bad_alloc&) {
    // Building the text may run out of memory again; fail copes with that and the status still
    // gets out.
    return session ? session->fail(NV_ENC_ERR_OUT_OF_MEMORY, call, "out of memory") : NV_ENC_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return session ? session->fail(NV_ENC_ERR_GENERIC, call, "internal error") : NV_ENC_ERR_GENERIC;
  }
}

// A plain cast: null stays null, and the callers test for it before using the session.
Session* session_of(void* encoder) { return static_cast<Session*>(encoder); }

// The handle is cleared before guarded runs, so a failure or an injected success leaves the caller
// with null. No session exists yet to hold an error text, hence the bare statuses.
NVENCSTATUS open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  if (!encoder) return NV_ENC_ERR_INVALID_PTR;
  *encoder = nullptr;
  return guarded(nullptr, "nvEncOpenEncodeSessionEx", [&]() -> NVENCSTATUS {
    if (!params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    // The structure version and the API version are separate words, and both must match exactly; a
    // caller built for a newer or older API is refused.
    if (params->apiVersion != NVENCAPI_VERSION) return NV_ENC_ERR_INVALID_VERSION;
    if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX || !params->device) return NV_ENC_ERR_INVALID_DEVICE;
    // Owned here until the release below hands the session to the caller, who gives it back
    // through destroy_encoder.
    auto session = std::make_unique<Session>();
    session->device = params->device;
    *encoder = session.release();
    return NV_ENC_SUCCESS;
  });
}

// Starting values for the client to edit before it initialises. No profile is chosen here, while
// settings_from accepts High only, so the client has to set profileGUID itself.
void fill_preset(NV_ENC_CONFIG& config, std::uint32_t tuning) {
  config = NV_ENC_CONFIG{};
  config.version = NV_ENC_CONFIG_VER;
  config.gopLength = 250;
  config.frameIntervalP = 1;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.rcParams.version = NV_ENC_RC_PARAMS_VER;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  config.rcParams.averageBitRate = 5'000'000;
  // settings_from reads this flag as well as the tuning, so a configuration fetched for ultra low
  // latency keeps the core in zero-latency mode even if the initialise parameters name another
  // tuning.
  config.rcParams.zeroReorderDelay = tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  config.encodeCodecConfig.h264Config.idrPeriod = 250;
}

NVENCSTATUS get_preset(void* encoder, NvGuid codec, NvGuid preset, std::uint32_t tuning,
                       NV_ENC_PRESET_CONFIG* out) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncGetEncodePresetConfigEx", [&]() -> NVENCSTATUS {
    if (!s || !out) return NV_ENC_ERR_INVALID_PTR;
    // The nested version word is checked although the structure is about to be overwritten: the
    // caller has to set both before the call.
    if (out->version != NV_ENC_PRESET_CONFIG_VER || out->presetCfg.version != NV_ENC_CONFIG_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncGetEncodePresetConfigEx", "invalid struct version");
    if (!same_guid(codec, NV_ENC_CODEC_H264_GUID))
      return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncGetEncodePresetConfigEx", "codec not supported");
    // The preset is only checked here; both give the same configuration. It takes effect through
    // presetGUID at initialisation, where it picks the core's speed.
    if (!same_guid(preset, NV_ENC_PRESET_P1_GUID) && !same_guid(preset, NV_ENC_PRESET_P7_GUID))
      return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncGetEncodePresetConfigEx", "preset not supported");
    fill_preset(out->presetCfg, tuning);
    return NV_ENC_SUCCESS;
  });
}

// The core's settings from initialise parameters, or the reason they are refused.
const char* settings_from(const Session& s, const NV_ENC_INITIALIZE_PARAMS& p, H264Settings& out) {
  // The wording of these reasons matters: initialize searches them for "version" to choose its
  // status. A new reason must hold that word only if it is about a structure version.
  if (p.version != NV_ENC_INITIALIZE_PARAMS_VER) return "invalid NV_ENC_INITIALIZE_PARAMS version";
  const NV_ENC_CONFIG* c = p.encodeConfig;
  if (!c || c->version != NV_ENC_CONFIG_VER || c->rcParams.version != NV_ENC_RC_PARAMS_VER)
    return "invalid NV_ENC_CONFIG version";
  if (!same_guid(p.encodeGUID, NV_ENC_CODEC_H264_GUID)) return "codec not supported";
  if (!same_guid(c->profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID)) return "profile not supported";
  // An interval of 1 means that each picture is a reference step from the last. The core makes no
  // B pictures, so a larger value could not be honoured.
  if (c->frameIntervalP != 1) return "B pictures not supported";
  if (p.enableEncodeAsync) return "asynchronous mode not supported";
  if (p.frameRateNum == 0 || p.frameRateDen == 0) return "invalid frame rate";
  // The first initialisation fixes the largest size later reconfigurations may use.
  const std::uint32_t max_w = s.core ? s.max_width : std::max(p.maxEncodeWidth, p.encodeWidth);
  // With a first size of 1280x720 and a maximum of 1920x1080, a later change to 1920x1080 passes
  // and 2560x1440 is refused. A maximum left at 0 becomes the first encode size, so the stream can
  // then shrink but not grow beyond it.
  const std::uint32_t max_h = s.core ? s.max_height : std::max(p.maxEncodeHeight, p.encodeHeight);
  if (p.encodeWidth > max_w || p.encodeHeight > max_h) return "size above the maximum encode size";
  out.width = p.encodeWidth;
  out.height = p.encodeHeight;
  // Whole-number division drops the fraction: 60000/1001 becomes 59.
  out.fps = p.frameRateNum / p.frameRateDen;
  out.bitrate_bps = c->rcParams.averageBitRate;
  // A non-zero idrPeriod wins. A client that takes the preset's 250 and changes only gopLength to
  // 60 still gets 250; with idrPeriod at 0 it gets 60.
  out.gop = c->encodeCodecConfig.h264Config.idrPeriod ? c->encodeCodecConfig.h264Config.idrPeriod : c->gopLength;
  // Any preset other than P1 runs at the Fast speed; an unknown one is not refused here.
  out.speed = same_guid(p.presetGUID, NV_ENC_PRESET_P1_GUID) ? Speed::UltraFast : Speed::Fast;
  out.zero_latency = p.tuningInfo == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY || c->rcParams.zeroReorderDelay;
  return nullptr;
}

NVENCSTATUS initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncInitializeEncoder", [&]() -> NVENCSTATUS {
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    // A second initialisation is refused; changes to a running session go through reconfigure,
    // which keeps the core.
    if (s->core) return s->fail(NV_ENC_ERR_INVALID_CALL, "nvEncInitializeEncoder", "already initialised");
    H264Settings settings;
    if (const char* why = settings_from(*s, *params, settings)) {
      // Tells the two statuses apart by the reason text from settings_from.
      const bool version = std::strstr(why, "version") != nullptr;
      return s->fail(version ? NV_ENC_ERR_INVALID_VERSION : NV_ENC_ERR_INVALID_PARAM, "nvEncInitializeEncoder", why);
    }
    // The converter is fetched once, here, and the core holds on to it, so the host has to be
    // attached before this point for BGRA input to have one.
    s->core = H264Core::open(settings, row_converter());
    if (!s->core) return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncInitializeEncoder", "encoder refused the settings");
    // Stored only once the core is open. After a refused initialisation the session has no core
    // and no limits, so the client may try again with other sizes.
    s->max_width = std::max(params->maxEncodeWidth, params->encodeWidth);
    s->max_height = std::max(params->maxEncodeHeight, params->encodeHeight);
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncReconfigureEncoder", [&]() -> NVENCSTATUS {
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_RECONFIGURE_PARAMS_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncReconfigureEncoder", "invalid struct version");
    if (!s->core) return s->fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "nvEncReconfigureEncoder", "not initialised");
    H264Settings settings;
    if (const char* why = settings_from(*s, params->reInitEncodeParams, settings))
      return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncReconfigureEncoder", why);
    // Only the core changes. Registrations, mappings and output buffers stay in the session, so
    // the client's handles remain good across the restart.
    if (!s->core->reconfigure(settings))
      return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncReconfigureEncoder", "encoder refused the settings");
    // Or-ed in, so a second reconfiguration without the flags does not cancel a request still
    // waiting. The next successful encode clears it.
    s->force_idr = s->force_idr || params->forceIDR || params->resetEncoder;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS create_bitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  auto* s = session_of(encoder);
  // Cleared outside guarded, so that an injected code, which skips the body, cannot leave a stale
  // handle in the structure. register_resource and map_input do the same.
  if (params) params->bitstreamBuffer = nullptr;
  return guarded(s, "nvEncCreateBitstreamBuffer", [&]() -> NVENCSTATUS {
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncCreateBitstreamBuffer", "invalid struct version");
    // Stored in the session before the handle is given out: if memory runs out, the caller's
    // pointer is still null.
    s->buffers.push_back(std::make_unique<Bitstream>());
    params->bitstreamBuffer = s->buffers.back().get();
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS destroy_bitstream(void* encoder, void* buffer) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncDestroyBitstreamBuffer", [&]() -> NVENCSTATUS {
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    // This also frees the bytes, so a pointer obtained from lock_bitstream for this buffer ends
    // here.
    return erase_owned(s->buffers, buffer) ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
  });
}

// The two formats come from separate numberings, so they are matched in pairs. ARGB goes with BGRA
// because the encode API names the 32-bit word from its high byte down, which puts blue first in
// little-endian memory.
bool format_matches(std::uint32_t buffer_format, std::uint32_t texture_format) {
  return (buffer_format == NV_ENC_BUFFER_FORMAT_ARGB && texture_format == ORVEX_TEXTURE_BGRA) ||
         (buffer_format == NV_ENC_BUFFER_FORMAT_NV12 && texture_format == ORVEX_TEXTURE_NV12);
}

NVENCSTATUS register_resource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
  auto* s = session_of(encoder);
  if (params) params->registeredResource = nullptr;
  return guarded(s, "nvEncRegisterResource", [&]() -> NVENCSTATUS {
    constexpr const char* call = "nvEncRegisterResource";
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_REGISTER_RESOURCE_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, call, "invalid struct version");
    if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX || params->bufferUsage != NV_ENC_INPUT_IMAGE)
      return s->fail(NV_ENC_ERR_INVALID_PARAM, call, "unsupported resource type");
    // Without an attached host there is no view, so every registration fails at this point.
    auto view = texture_view(params->resourceToRegister);
    if (!view) return s->fail(NV_ENC_ERR_RESOURCE_REGISTER_FAILED, call, "not a Direct3D texture");
    if (!format_matches(params->bufferFormat, view->format))
      return s->fail(NV_ENC_ERR_INVALID_PARAM, call, "buffer format does not match the texture");
    // A larger texture is fine, such as 1920x1088 registered as 1920x1080. The registered size is
    // not kept; picture_from compares the texture with the encode size again.
    if (params->width > view->width || params->height > view->height)
      return s->fail(NV_ENC_ERR_INVALID_PARAM, call, "texture smaller than the registered size");
    s->registrations.push_back(std::make_unique<Registration>(params->resourceToRegister, params->bufferFormat));
    params->registeredResource = s->registrations.back().get();
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unregister_resource(void* encoder, void* resource) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncUnregisterResource", [&]() -> NVENCSTATUS {
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    // Mappings go first, since each holds a raw pointer to the registration freed on the next
    // line. Their handles are then unknown to encode_picture and unmap_input.
    std::erase_if(s->mappings, [resource](const auto& m) { return m->registration == resource; });
    return erase_owned(s->registrations, resource) ? NV_ENC_SUCCESS : NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  });
}

NVENCSTATUS map_input(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
  auto* s = session_of(encoder);
  if (params) params->mappedResource = nullptr;
  return guarded(s, "nvEncMapInputResource", [&]() -> NVENCSTATUS {
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncMapInputResource", "invalid struct version");
    auto* reg = find_owned(s->registrations, params->registeredResource);
    if (!reg) return s->fail(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "nvEncMapInputResource", "not registered");
    // Each call makes its own mapping: mapping one resource twice gives two handles, and each
    // needs its own unmap.
    s->mappings.push_back(std::make_unique<Mapping>(reg));
    params->mappedResource = s->mappings.back().get();
    // The caller has to repeat this format in the picture parameters, where picture_from compares
    // it.
    params->mappedBufferFmt = reg->format;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unmap_input(void* encoder, void* mapped) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncUnmapInputResource", [&]() -> NVENCSTATUS {
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    return erase_owned(s->mappings, mapped) ? NV_ENC_SUCCESS : NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  });
}

// The picture's planes from the mapped texture, or the reason it cannot be encoded.
const char* picture_from(Session& s, const NV_ENC_PIC_PARAMS& p, Mapping& mapping, Picture& out) {
  // The view is asked for again with each picture, not kept from registration, so the plane
  // pointers and sizes are those of this moment.
  auto view = texture_view(mapping.registration->texture);
  if (!view) return "input texture is gone";
  const auto& settings = s.core->settings();
  // The stated input size must equal the encode size exactly, because nothing is scaled; the
  // texture behind it may be larger, and its pitch covers the difference.
  if (p.inputWidth != settings.width || p.inputHeight != settings.height) return "input size differs from the encode size";
  if (view->width < settings.width || view->height < settings.height) return "input texture smaller than the encode size";
  if (p.bufferFmt != mapping.registration->format) return "buffer format differs from the mapped one";
  out = Picture{view->data, view->uv, view->pitch, view->format == ORVEX_TEXTURE_BGRA};
  return nullptr;
}

NVENCSTATUS encode_picture(void* encoder, NV_ENC_PIC_PARAMS* params) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncEncodePicture", [&]() -> NVENCSTATUS {
    constexpr const char* call = "nvEncEncodePicture";
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_PIC_PARAMS_VER) return s->fail(NV_ENC_ERR_INVALID_VERSION, call, "invalid struct version");
    if (!s->core) return s->fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, call, "not initialised");
    // Both handles are resolved before any encoding, so an unknown one leaves the core and the
    // waiting IDR request untouched.
    auto* mapping = find_owned(s->mappings, params->inputBuffer);
    auto* buffer = find_owned(s->buffers, params->outputBitstream);
    if (!mapping || !buffer) return s->fail(NV_ENC_ERR_INVALID_PARAM, call, "input or output buffer unknown");
    Picture picture;
    if (const char* why = picture_from(*s, *params, *mapping, picture)) return s->fail(NV_ENC_ERR_INVALID_PARAM, call, why);
    // An IDR picture is forced by this picture's own flag or by an earlier reconfiguration.
    const bool idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0 || s->force_idr;
    if (!s->core->encode(picture, static_cast<std::int64_t>(params->inputTimeStamp), idr, buffer->unit))
      return s->fail(NV_ENC_ERR_GENERIC, call, "encoding failed");
    // Cleared only after a successful encode, so a failed picture hands the request on to the next
    // one.
    s->force_idr = false;
    // Taken from what the core produced, not from what was asked, so the IDR pictures that the GOP
    // length brings are reported too.
    buffer->picture_type = buffer->unit.idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    buffer->timestamp = params->inputTimeStamp;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncLockBitstream", [&]() -> NVENCSTATUS {
    if (!s || !params) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_LOCK_BITSTREAM_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncLockBitstream", "invalid struct version");
    auto* buffer = find_owned(s->buffers, params->outputBitstream);
    if (!buffer) return s->fail(NV_ENC_ERR_INVALID_PARAM, "nvEncLockBitstream", "bitstream buffer unknown");
    // Points into the buffer's own storage without a copy. Read it before the next encode into
    // this buffer or its destruction. There is nothing to wait for: the unit was complete when
    // encode_picture returned.
    params->bitstreamBufferPtr = buffer->unit.bytes.data();
    params->bitstreamSizeInBytes = static_cast<std::uint32_t>(buffer->unit.bytes.size());
    params->pictureType = buffer->picture_type;
    params->outputTimeStamp = buffer->timestamp;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unlock_bitstream(void* encoder, void* buffer) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncUnlockBitstream", [&]() -> NVENCSTATUS {
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    // No lock state is kept, so this only checks that the buffer is known; unlocking twice, or
    // without a lock, also succeeds.
    return find_owned(s->buffers, buffer) ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
  });
}

NVENCSTATUS sequence_params(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncGetSequenceParams", [&]() -> NVENCSTATUS {
    if (!s || !payload || !payload->spsppsBuffer || !payload->outSPSPPSPayloadSize) return NV_ENC_ERR_INVALID_PTR;
    if (payload->version != NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER)
      return s->fail(NV_ENC_ERR_INVALID_VERSION, "nvEncGetSequenceParams", "invalid struct version");
    if (!s->core) return s->fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "nvEncGetSequenceParams", "not initialised");
    // Fetched from the core on each call, so after a reconfiguration the client has to ask again
    // to get the current sets.
    const auto sets = s->core->parameter_sets();
    // Checked before anything is written: 40 bytes of sets against a 32-byte buffer leave both the
    // buffer and the size word as they were.
    if (sets.size() > payload->inBufferSize)
      return s->fail(NV_ENC_ERR_NOT_ENOUGH_BUFFER, "nvEncGetSequenceParams", "buffer too small");
    std::memcpy(payload->spsppsBuffer, sets.data(), sets.size());
    *payload->outSPSPPSPayloadSize = static_cast<std::uint32_t>(sets.size());
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS destroy_encoder(void* encoder) {
  auto* s = session_of(encoder);
  return guarded(s, "nvEncDestroyEncoder", [&]() -> NVENCSTATUS {
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    // Takes the core, buffers, registrations and mappings along, so all handles of the session end
    // here. Nothing may touch `s` afterwards, fail included. An injected code skips this and
    // leaves the session alive.
    delete s;
    return NV_ENC_SUCCESS;
  });
}

const char* last_error(void* encoder) {
  auto* s = session_of(encoder);
  // The pointer holds until the next failure rewrites the text or the session is destroyed. A
  // success does not clear it, and some calls return a bare status, so the text may belong to an
  // earlier failure.
  return s ? s->last_error.c_str() : nullptr;
}

}  // namespace
}  // namespace orvex::sim_driver

using namespace orvex::sim_driver;

ORVEX_EXPORT NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  return guarded(nullptr, "NvEncodeAPIGetMaxSupportedVersion", [&]() -> NVENCSTATUS {
    if (!version) return NV_ENC_ERR_INVALID_PTR;
    *version = kMaxSupportedVersion;
    return NV_ENC_SUCCESS;
  });
}

ORVEX_EXPORT NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  return guarded(nullptr, "NvEncodeAPICreateInstance", [&]() -> NVENCSTATUS {
    if (!list) return NV_ENC_ERR_INVALID_PTR;
    if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    // The functions have internal linkage, so this table is the client's only way to them. A
    // refused version or an injected code leaves it unfilled.
    list->nvEncOpenEncodeSessionEx = open_session;
    list->nvEncGetEncodePresetConfigEx = get_preset;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncCreateBitstreamBuffer = create_bitstream;
    list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
    list->nvEncEncodePicture = encode_picture;
    list->nvEncLockBitstream = lock_bitstream;
    list->nvEncUnlockBitstream = unlock_bitstream;
    list->nvEncGetSequenceParams = sequence_params;
    list->nvEncMapInputResource = map_input;
    list->nvEncUnmapInputResource = unmap_input;
    list->nvEncDestroyEncoder = destroy_encoder;
    list->nvEncRegisterResource = register_resource;
    list->nvEncUnregisterResource = unregister_resource;
    list->nvEncReconfigureEncoder = reconfigure;
    list->nvEncGetLastErrorString = last_error;
    return NV_ENC_SUCCESS;
  });
}

// Not run through guarded: the injected failures themselves come from the host set here.
ORVEX_EXPORT void OrvexDriverAttach(const OrvexDriverHost* host) { attach_host(host); }
