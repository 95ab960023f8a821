/* The AMD Advanced Media Framework runtime (1.4.33) as the AMF back end calls it: result
 * codes, property value kinds, and the factory, context, component, surface and buffer
 * objects as C structures behind a table of functions. Property and component names are
 * zero-terminated UTF-16. Plain C, shared by the back end and by the runtime it loads.
 *
 * Threading: a context and its component are used by one thread at a time. */
#ifndef ORVEX_AMF_API_H
#define ORVEX_AMF_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t AMF_RESULT;
enum {
  AMF_OK = 0,
  AMF_FAIL = 1,
  AMF_UNEXPECTED = 2,
  AMF_ACCESS_DENIED = 3,
  AMF_INVALID_ARG = 4,
  AMF_OUT_OF_RANGE = 5,
  AMF_OUT_OF_MEMORY = 6,
  AMF_INVALID_POINTER = 7,
  AMF_NO_INTERFACE = 8,
  AMF_REPEAT = 9, /* no output yet (QueryOutput) or input kept for later (SubmitInput) */
  AMF_NOT_SUPPORTED = 10,
  AMF_NOT_FOUND = 11,
  AMF_ALREADY_INITIALIZED = 12,
  AMF_NOT_INITIALIZED = 13,
  AMF_INVALID_FORMAT = 14,
  AMF_WRONG_STATE = 15,
  AMF_NO_DEVICE = 17,
  AMF_DIRECTX_FAILED = 18
};

#define AMF_MAKE_FULL_VERSION(major, minor, sub, build) \
  (((uint64_t)(major) << 48) | ((uint64_t)(minor) << 32) | ((uint64_t)(sub) << 16) | (uint64_t)(build))
#define AMF_FULL_VERSION AMF_MAKE_FULL_VERSION(1, 4, 33, 0)

enum { AMF_DX11_0 = 0 };
enum { AMF_SURFACE_NV12 = 1 };
enum { AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY = 1 };
enum { AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR = 1, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR = 2 };
enum { AMF_VIDEO_ENCODER_PICTURE_TYPE_NONE = 0, AMF_VIDEO_ENCODER_PICTURE_TYPE_SKIP = 1, AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2 };

typedef enum AMF_VARIANT_TYPE {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_DOUBLE = 3,
  AMF_VARIANT_RECT = 4,
  AMF_VARIANT_SIZE = 5,
  AMF_VARIANT_POINT = 6,
  AMF_VARIANT_RATE = 7
} AMF_VARIANT_TYPE;

typedef struct AMFSize { int32_t width; int32_t height; } AMFSize;
typedef struct AMFRate { uint32_t num; uint32_t den; } AMFRate;

typedef struct AMFVariantStruct {
  int32_t type; /* AMF_VARIANT_TYPE */
  union {
    int32_t boolValue;
    int64_t int64Value;
    AMFSize sizeValue;
    AMFRate rateValue;
  };
} AMFVariantStruct;

typedef uint16_t amf_wchar; /* UTF-16 code unit */

typedef struct AMFFactory AMFFactory;
typedef struct AMFContext AMFContext;
typedef struct AMFComponent AMFComponent;
typedef struct AMFSurface AMFSurface;
typedef struct AMFBuffer AMFBuffer;
typedef struct AMFSurfaceObserver AMFSurfaceObserver;

typedef struct AMFFactoryVtbl {
  AMF_RESULT (*CreateContext)(AMFFactory* self, AMFContext** context);
  AMF_RESULT (*CreateComponent)(AMFFactory* self, AMFContext* context, const amf_wchar* id, AMFComponent** component);
} AMFFactoryVtbl;
struct AMFFactory { const AMFFactoryVtbl* pVtbl; };

typedef struct AMFContextVtbl {
  long (*Release)(AMFContext* self);
  AMF_RESULT (*Terminate)(AMFContext* self);
  AMF_RESULT (*InitDX11)(AMFContext* self, void* d3d11Device, int32_t dxVersion);
  /* The surface wraps the texture without a copy and holds a reference to it until the
   * surface is released; `observer` (may be null) hears when that happens. */
  AMF_RESULT (*CreateSurfaceFromDX11Native)(AMFContext* self, void* d3d11Texture, AMFSurface** surface,
                                            AMFSurfaceObserver* observer);
} AMFContextVtbl;
struct AMFContext { const AMFContextVtbl* pVtbl; };

typedef struct AMFComponentVtbl {
  long (*Release)(AMFComponent* self);
  AMF_RESULT (*SetProperty)(AMFComponent* self, const amf_wchar* name, AMFVariantStruct value);
  AMF_RESULT (*Init)(AMFComponent* self, int32_t format, int32_t width, int32_t height);
  AMF_RESULT (*ReInit)(AMFComponent* self, int32_t width, int32_t height);
  AMF_RESULT (*Terminate)(AMFComponent* self);
  /* Takes its own reference to the surface while the encoder needs it. */
  AMF_RESULT (*SubmitInput)(AMFComponent* self, AMFSurface* surface);
  AMF_RESULT (*QueryOutput)(AMFComponent* self, AMFBuffer** data);
} AMFComponentVtbl;
struct AMFComponent { const AMFComponentVtbl* pVtbl; };

typedef struct AMFSurfaceVtbl {
  long (*Acquire)(AMFSurface* self);
  long (*Release)(AMFSurface* self);
  AMF_RESULT (*SetProperty)(AMFSurface* self, const amf_wchar* name, AMFVariantStruct value);
} AMFSurfaceVtbl;
struct AMFSurface { const AMFSurfaceVtbl* pVtbl; };

typedef struct AMFBufferVtbl {
  long (*Release)(AMFBuffer* self);
  void* (*GetNative)(AMFBuffer* self);
  uint64_t (*GetSize)(AMFBuffer* self);
} AMFBufferVtbl;
struct AMFBuffer { const AMFBufferVtbl* pVtbl; };

typedef struct AMFSurfaceObserverVtbl {
  /* The surface's last reference is going: the texture it wraps is no longer read. */
  void (*OnSurfaceDataRelease)(AMFSurfaceObserver* self, AMFSurface* surface);
} AMFSurfaceObserverVtbl;
struct AMFSurfaceObserver { const AMFSurfaceObserverVtbl* pVtbl; };

/* The runtime's export. */
typedef AMF_RESULT (*AMFInit_Fn)(uint64_t version, AMFFactory** factory);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_AMF_API_H */
