#pragma once
// libavcodec and libavutil, loaded on first use rather than with the program: the two pull in
// some ninety codec libraries, whose loading costs each start of a process that links them
// (the program's, each test program's) about a tenth of a second of processor time, and most
// starts never encode a sound or make a poster. The table holds the functions the program
// calls, looked up by name in the libraries of the major version the headers describe.
// Loaded once, by whichever thread asks first; read-only after.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <expected>
#include <string>

namespace orvex::platform {

// The functions called, one line each.
#define ORVEX_LIBAV_FUNCTIONS(X)                                                                          \
  X(av_channel_layout_copy) X(av_channel_layout_default) X(av_dict_free) X(av_dict_set) X(av_frame_alloc) \
  X(av_frame_clone) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_make_writable) X(av_frame_unref)   \
  X(av_log_set_level) X(av_mallocz) X(av_new_packet) X(av_packet_alloc) X(av_packet_free)                 \
  X(av_packet_unref) X(av_strerror) X(avcodec_alloc_context3) X(avcodec_find_decoder)                     \
  X(avcodec_find_encoder) X(avcodec_free_context) X(avcodec_open2) X(avcodec_receive_frame)               \
  X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet)

struct Libav {
#define ORVEX_LIBAV_MEMBER(name) decltype(&::name) name = nullptr;
  ORVEX_LIBAV_FUNCTIONS(ORVEX_LIBAV_MEMBER)
#undef ORVEX_LIBAV_MEMBER
};

// The table, or why the libraries could not be loaded (the same answer on every call).
std::expected<const Libav*, std::string> libav();

// The table, for code that runs only once libav() has answered it.
inline const Libav& av() { return **libav(); }

}  // namespace orvex::platform
