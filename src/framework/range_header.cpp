/*
 * Peels a Range header apart with string views and without copying; parse_number decides what
 * counts as a number, and text that does not parse falls back to the whole file.
 */
#include "framework/range_header.hpp"

#include <algorithm>

#include "framework/local_files.hpp"

namespace orvex::framework {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return WholeFile{};
  auto value = trim(*header);
  if (!value.starts_with("bytes=")) return WholeFile{};
  value = trim(value.substr(6));
  auto dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return WholeFile{};
  auto first_text = trim(value.substr(0, dash));
  auto last_text = trim(value.substr(dash + 1));
  if (first_text.empty()) {  // the last n bytes
    auto count = parse_number(last_text);
    if (!count) return WholeFile{};
    // Tested first because size - 1 would wrap on an empty file. With size 1000, "-200" gives 800
    // to 999, and "-5000" is cut to 1000 bytes, so 0 to 999.
    if (*count == 0 || size == 0) return Unsatisfiable{};
    return ByteRange{size - std::min(*count, size), size - 1};
  }
  auto first = parse_number(first_text);
  // An open end such as "500-" reads as the largest value, which passes the order check and is cut
  // to size - 1 below.
  auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(last_text);
  if (!first || !last || *last < *first) return WholeFile{};
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace orvex::framework
