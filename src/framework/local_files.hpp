#pragma once
// What both hosts need to hand pages their files: URL components decoded, and local
// files opened only when they are regular files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::framework {

// One URL component percent-decoded; none for a bad escape or an escaped NUL.
std::optional<std::string> percent_decode(std::string_view text);

// A whole number written in decimal digits alone (no sign, no spaces); none otherwise or on
// overflow.
std::optional<std::uint64_t> parse_number(std::string_view text);

struct OpenFile {
  int fd = -1;  // owned by the caller
  std::uint64_t size = 0;
};

// An open regular file; none when it cannot be opened or is not regular (a directory,
// a FIFO: O_NONBLOCK so that opening one does not wait for a writer).
std::optional<OpenFile> open_regular_file(const std::string& path);

}  // namespace orvex::framework
