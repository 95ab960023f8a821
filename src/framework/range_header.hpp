#pragma once
// Single byte ranges of a local file, so media elements can seek: a Range header read
// against the file's size. Shared by both hosts' local-file answers and by the hosted
// stand-in's storage. Pure: any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace orvex::framework {

struct WholeFile {};
struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
struct Unsatisfiable {};
using RangeRequest = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// A Range header against a file of `size` bytes. A malformed header, another unit
// or several ranges are ignored (the whole file); "bytes=a-b", "a-" and "-n" give
// that slice, clamped to the end; a slice starting past the end (or any range of an
// empty file) is unsatisfiable.
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace orvex::framework
