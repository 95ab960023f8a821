/* The NVIDIA video encode API (version 12.0) as the NVENC back end calls it: result codes,
 * structure version words, GUIDs, the structures with the fields the back end fills or
 * reads, and the function table the driver library hands out. Plain C, shared by the back
 * end and by the driver library it loads.
 *
 * Threading: an encode session is used by one thread at a time. */
#ifndef ORVEX_NVENC_API_H
#define ORVEX_NVENC_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t NVENCSTATUS;
/* Success is zero and the failures are positive, so compare with NV_ENC_SUCCESS; a sign test as
   for an HRESULT would take every failure for success. */
enum {
  NV_ENC_SUCCESS = 0,
  NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
  NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
  NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
  NV_ENC_ERR_INVALID_DEVICE = 4,
  NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
  NV_ENC_ERR_INVALID_PTR = 6,
  NV_ENC_ERR_INVALID_EVENT = 7,
  NV_ENC_ERR_INVALID_PARAM = 8,
  NV_ENC_ERR_INVALID_CALL = 9,
  NV_ENC_ERR_OUT_OF_MEMORY = 10,
  NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
  NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
  NV_ENC_ERR_LOCK_BUSY = 13,
  NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
  NV_ENC_ERR_INVALID_VERSION = 15,
  NV_ENC_ERR_MAP_FAILED = 16,
  /* Not a failure of the encode call: the picture was accepted, but its output comes only after
     later pictures. */
  NV_ENC_ERR_NEED_MORE_INPUT = 17,
  NV_ENC_ERR_ENCODER_BUSY = 18,
  NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
  NV_ENC_ERR_GENERIC = 20,
  NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
  NV_ENC_ERR_UNIMPLEMENTED = 22,
  NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
  NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
  NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25
};

#define NVENCAPI_MAJOR_VERSION 12u
#define NVENCAPI_MINOR_VERSION 0u
#define NVENCAPI_VERSION (NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24))
/* Packs the API version with a structure's own revision in the bits from 16 up. With version 12.0
   the API word is 0xC, so revision 2 gives 0x7002000C. */
#define NVENCAPI_STRUCT_VERSION(n) ((uint32_t)NVENCAPI_VERSION | ((uint32_t)(n) << 16) | (0x7u << 28))

#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)
#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
/* Some structures also set bit 31, so revision 4 here gives 0xF004000C. Keep that bit when
   changing a revision, since the word is compared as a whole. */
#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_CONFIG_VER (NVENCAPI_STRUCT_VERSION(8) | (1u << 31))
#define NV_ENC_RC_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_INITIALIZE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))
#define NV_ENC_RECONFIGURE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(1) | (1u << 31))
#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_REGISTER_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)
#define NV_ENC_MAP_INPUT_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)
#define NV_ENC_PIC_PARAMS_VER (NVENCAPI_STRUCT_VERSION(6) | (1u << 31))
#define NV_ENC_LOCK_BITSTREAM_VER NVENCAPI_STRUCT_VERSION(2)

/* The fields add up to 16 bytes with no padding, the layout of a Windows GUID. */
typedef struct NvGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} NvGuid;

/* Being static in a header, these constants are copied into each source file that includes it;
   compare GUIDs by content, not by address. */
static const NvGuid NV_ENC_CODEC_H264_GUID = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
static const NvGuid NV_ENC_PRESET_P1_GUID = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
static const NvGuid NV_ENC_PRESET_P7_GUID = {0x84848c12, 0x6f71, 0x4c13, {0x93, 0x1b, 0x53, 0xe2, 0x83, 0xf5, 0x79, 0x74}};
static const NvGuid NV_ENC_H264_PROFILE_HIGH_GUID = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};

enum { NV_ENC_DEVICE_TYPE_DIRECTX = 0 };
enum { NV_ENC_TUNING_INFO_HIGH_QUALITY = 1, NV_ENC_TUNING_INFO_LOW_LATENCY = 2, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3 };
enum { NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 1 };
enum { NV_ENC_PARAMS_RC_CONSTQP = 0, NV_ENC_PARAMS_RC_VBR = 1, NV_ENC_PARAMS_RC_CBR = 2 };
enum { NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0 };
enum { NV_ENC_INPUT_IMAGE = 0 };
enum { NV_ENC_BUFFER_FORMAT_NV12 = 0x1, NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000 };
/* Single bits that can be combined: FORCEIDR with OUTPUT_SPSPPS is 0x6. The picture types below
   are plain numbers and must not be combined. */
enum { NV_ENC_PIC_FLAG_FORCEINTRA = 0x1, NV_ENC_PIC_FLAG_FORCEIDR = 0x2, NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4 };
enum { NV_ENC_PIC_STRUCT_FRAME = 1 };
enum { NV_ENC_PIC_TYPE_P = 0, NV_ENC_PIC_TYPE_B = 1, NV_ENC_PIC_TYPE_I = 2, NV_ENC_PIC_TYPE_IDR = 3 };

typedef struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  /* Takes NVENCAPI_VERSION, the bare API word, whereas `version` above takes the structure's own
     word. */
  uint32_t apiVersion;
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;

/* Carries its own version word although it is embedded in NV_ENC_CONFIG. */
typedef struct NV_ENC_RC_PARAMS {
  uint32_t version;
  uint32_t rateControlMode;
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  /* Counted in bits, like the rates: at 6,000,000 bits per second and 60 frames per second, a
     buffer of one average frame is 100,000. */
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  uint32_t zeroReorderDelay;
  uint32_t enableLookahead;
  uint32_t lookaheadDepth;
} NV_ENC_RC_PARAMS;

typedef struct NV_ENC_CONFIG_H264 {
  uint32_t hierarchicalPFrames;
  uint32_t hierarchicalBFrames;
  uint32_t idrPeriod;
  uint32_t repeatSPSPPS;
} NV_ENC_CONFIG_H264;

typedef union NV_ENC_CODEC_CONFIG {
  NV_ENC_CONFIG_H264 h264Config;
  /* Fixes the union at 64 words (256 bytes), of which the H.264 settings use four, so these can
     grow without changing the size of NV_ENC_CONFIG. */
  uint32_t reserved[64];
} NV_ENC_CODEC_CONFIG;

typedef struct NV_ENC_CONFIG {
  uint32_t version;
  NvGuid profileGUID;
  uint32_t gopLength;
  /* The distance between P frames: 1 means no B frames, 3 puts two B frames between them. */
  int32_t frameIntervalP;
  uint32_t frameFieldMode;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
} NV_ENC_CONFIG;

/* Set both this version and the one inside `presetCfg` before asking for a preset; the
   configuration is embedded, so it can be copied out and adjusted. */
typedef struct NV_ENC_PRESET_CONFIG {
  uint32_t version;
  NV_ENC_CONFIG presetCfg;
} NV_ENC_PRESET_CONFIG;

typedef struct NV_ENC_INITIALIZE_PARAMS {
  uint32_t version;
  NvGuid encodeGUID;
  NvGuid presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  /* The rate is a fraction, so 30000 over 1001 expresses 29.97 frames per second exactly. */
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  /* When on, the encoder decides the picture types itself, and the caller steers it with the
     picture flags. */
  uint32_t enablePTD;
  uint32_t bitSwitches; /* the reporting and sub-frame switches, all off */
  /* A borrowed pointer: the configuration has to stay alive through the call, and copying this
     structure leaves both copies pointing to the same one. */
  NV_ENC_CONFIG* encodeConfig;
  /* The ceiling for a later reconfigure to a larger size, which cannot go past what was reserved
     at initialization. */
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint32_t tuningInfo;
} NV_ENC_INITIALIZE_PARAMS;

/* Embeds the whole set of initialization parameters, which needs its own version word and a valid
   `encodeConfig`, not just the fields that change. */
typedef struct NV_ENC_RECONFIGURE_PARAMS {
  uint32_t version;
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  uint32_t resetEncoder;
  uint32_t forceIDR;
} NV_ENC_RECONFIGURE_PARAMS;

typedef struct NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version;
  /* Filled in by the create call; give it back through nvEncDestroyBitstreamBuffer before the
     encoder is destroyed. */
  void* bitstreamBuffer;
} NV_ENC_CREATE_BITSTREAM_BUFFER;

/* The caller owns both pointers: `inBufferSize` is the capacity of `spsppsBuffer`, and the number
   of bytes written comes back through `outSPSPPSPayloadSize`. */
typedef struct NV_ENC_SEQUENCE_PARAM_PAYLOAD {
  uint32_t version;
  uint32_t inBufferSize;
  uint32_t spsId;
  uint32_t ppsId;
  void* spsppsBuffer;
  uint32_t* outSPSPPSPayloadSize;
} NV_ENC_SEQUENCE_PARAM_PAYLOAD;

typedef struct NV_ENC_REGISTER_RESOURCE {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;
  /* Output of the registration, and the input of the mapping below. */
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
} NV_ENC_REGISTER_RESOURCE;

typedef struct NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version;
  void* registeredResource;
  /* Output of the mapping, used as a picture's `inputBuffer`. Undo the steps in reverse: unmap
     first, then unregister. */
  void* mappedResource;
  uint32_t mappedBufferFmt;
} NV_ENC_MAP_INPUT_RESOURCE;

typedef struct NV_ENC_PIC_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
} NV_ENC_PIC_PARAMS;

typedef struct NV_ENC_LOCK_BITSTREAM {
  uint32_t version;
  /* Nonzero makes the lock return NV_ENC_ERR_LOCK_BUSY instead of waiting for the output. */
  uint32_t doNotWait;
  void* outputBitstream;
  uint32_t bitstreamSizeInBytes;
  /* Points into the encoder's memory and is valid only until nvEncUnlockBitstream, so copy
     `bitstreamSizeInBytes` bytes out before unlocking. */
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint64_t outputTimeStamp;
} NV_ENC_LOCK_BITSTREAM;

/* Both sides find an entry by its offset, so reordering or inserting members breaks calls between
   separately built modules. A session is opened first, then initialized, and only then given
   buffers and pictures; destroying the encoder comes last. */
typedef struct NV_ENCODE_API_FUNCTION_LIST {
  uint32_t version;
  uint32_t reserved;
  NVENCSTATUS (*nvEncOpenEncodeSessionEx)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder);
  NVENCSTATUS (*nvEncGetEncodePresetConfigEx)(void* encoder, NvGuid encodeGUID, NvGuid presetGUID,
                                              uint32_t tuningInfo, NV_ENC_PRESET_CONFIG* presetConfig);
  NVENCSTATUS (*nvEncInitializeEncoder)(void* encoder, NV_ENC_INITIALIZE_PARAMS* params);
  NVENCSTATUS (*nvEncCreateBitstreamBuffer)(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params);
  NVENCSTATUS (*nvEncDestroyBitstreamBuffer)(void* encoder, void* bitstreamBuffer);
  NVENCSTATUS (*nvEncEncodePicture)(void* encoder, NV_ENC_PIC_PARAMS* params);
  NVENCSTATUS (*nvEncLockBitstream)(void* encoder, NV_ENC_LOCK_BITSTREAM* params);
  NVENCSTATUS (*nvEncUnlockBitstream)(void* encoder, void* bitstreamBuffer);
  NVENCSTATUS (*nvEncGetSequenceParams)(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload);
  NVENCSTATUS (*nvEncMapInputResource)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params);
  NVENCSTATUS (*nvEncUnmapInputResource)(void* encoder, void* mappedResource);
  NVENCSTATUS (*nvEncDestroyEncoder)(void* encoder);
  NVENCSTATUS (*nvEncRegisterResource)(void* encoder, NV_ENC_REGISTER_RESOURCE* params);
  NVENCSTATUS (*nvEncUnregisterResource)(void* encoder, void* registeredResource);
  NVENCSTATUS (*nvEncReconfigureEncoder)(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params);
  const char* (*nvEncGetLastErrorString)(void* encoder);
  void* reserved2[32];
} NV_ENCODE_API_FUNCTION_LIST;

/* The two exports of the driver library. */
typedef NVENCSTATUS (*PNvEncodeAPIGetMaxSupportedVersion)(uint32_t* version);
/* The caller sets `version` in the table before the call, which then fills in the function
   pointers. */
typedef NVENCSTATUS (*PNvEncodeAPICreateInstance)(NV_ENCODE_API_FUNCTION_LIST* functionList);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_NVENC_API_H */
