/* What the virtual desktop lends the GPU driver stand-ins when it loads one: the failure
 * registry (by call name), logging, the memory behind a Direct3D texture, and the BGRA to
 * NV12 row conversion. Plain C: the libraries share no C++ types with the program.
 *
 * Threading: every function may be called from any thread. */
#ifndef ORVEX_DRIVER_HOST_H
#define ORVEX_DRIVER_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ORVEX_TEXTURE_BGRA = 87, ORVEX_TEXTURE_NV12 = 103 };
enum { ORVEX_LOG_DEBUG = 1, ORVEX_LOG_INFO = 2, ORVEX_LOG_WARN = 3, ORVEX_LOG_ERROR = 4 };

/* A texture's pixels: BGRA rows, or NV12 Y rows then interleaved UV rows at `uv`. */
typedef struct OrvexTextureView {
  uint8_t* data;
  uint8_t* uv;
  uint32_t pitch;
  uint32_t width;
  uint32_t height;
  uint32_t format;
} OrvexTextureView;

typedef struct OrvexDriverHost {
  uint32_t size; /* sizeof(OrvexDriverHost) */
  /* 1 and the code when a failure of `call` is pending (it is consumed), else 0. */
  int (*take_failure)(const char* call, int32_t* code);
  void (*log)(int level, const char* text);
  /* 1 and the view when `texture` is a live Direct3D texture, else 0. */
  int (*texture_view)(void* texture, OrvexTextureView* view);
  void (*texture_add_ref)(void* texture);
  void (*texture_release)(void* texture);
  /* Two BGRA rows (width even) to two Y rows and one UV row, BT.709 limited range. */
  void (*bgra_to_nv12_rows)(const uint8_t* p0, const uint8_t* p1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                            uint32_t width);
} OrvexDriverHost;

/* Exported by every stand-in library; the loader calls it after each load. */
typedef void (*OrvexDriverAttachFn)(const OrvexDriverHost* host);
#define ORVEX_DRIVER_ATTACH "OrvexDriverAttach"

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_DRIVER_HOST_H */
