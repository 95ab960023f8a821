#pragma once
// Local files for the pages (GET /asset/<percent-encoded absolute path>), with
// single byte ranges so media elements can seek.
#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace orvex::framework::http {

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

// Serves the file named by the rest of the /asset/ path: 200 whole, 206 one range,
// 416 unsatisfiable, 404 when it is not a readable regular file. The body is read in
// chunks as the client takes it, so neither the file nor the range is held in memory;
// a file that shrinks meanwhile ends the answer short and closes the connection.
void serve_file(SoupServerMessage* msg, std::string_view encoded_path);

}  // namespace orvex::framework::http
