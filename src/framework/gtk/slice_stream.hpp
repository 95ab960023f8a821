#pragma once
// A GInputStream over bytes [first, end) of an open file, read with pread as the
// reader asks, so neither the file nor the slice is ever held in memory. An asynchronous
// read takes in up to 1 MB of the file on GIO's worker thread and the reads after it are
// answered from that piece on the caller's thread: WebKit reads a scheme's answer 8 KB at
// a time. One asynchronous or synchronous read at a time, as GInputStream allows.
#include <gio/gio.h>

#include <cstdint>

namespace orvex::framework::gtk {

// Takes the descriptor. A file that ends before `end` (it shrank) fails the read
// instead of ending the stream short, so the reader does not take a cut file for a
// whole one.
GInputStream* make_slice_stream(int fd, std::uint64_t first, std::uint64_t end);

}  // namespace orvex::framework::gtk
