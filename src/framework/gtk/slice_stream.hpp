#pragma once
// A GInputStream over bytes [first, end) of an open file, read with pread as the
// reader asks (GIO runs the reads on its worker threads), so neither the file nor the
// slice is ever held in memory; optionally behind a few bytes of its own (a framing head).
#include <gio/gio.h>

#include <cstdint>
#include <span>

namespace orvex::framework::gtk {

// Takes the descriptor. A file that ends before `end` (it shrank) fails the read
// instead of ending the stream short, so the reader does not take a cut file for a
// whole one. `head` (copied) comes out before the slice.
GInputStream* make_slice_stream(int fd, std::uint64_t first, std::uint64_t end, std::span<const std::uint8_t> head = {});

}  // namespace orvex::framework::gtk
