#include "framework/http/file_range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "framework/assets.hpp"
#include "framework/http/message.hpp"

namespace orvex::framework::http {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A mapped regular file; none when it cannot be opened, is not regular or not mapped.
GMappedFile* map_regular_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  GMappedFile* mapped = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) mapped = g_mapped_file_new_from_fd(fd, FALSE, nullptr);
  close(fd);  // the mapping keeps the pages
  return mapped;
}

void answer_slice(SoupServerMessage* msg, GBytes* whole, const RangeRequest& range) {
  auto* headers = soup_server_message_get_response_headers(msg);
  auto size = static_cast<std::uint64_t>(g_bytes_get_size(whole));
  if (std::holds_alternative<Unsatisfiable>(range)) {
    respond_text(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "range not satisfiable");
    soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    return;
  }
  GBytes* body = nullptr;
  if (const auto* slice = std::get_if<ByteRange>(&range)) {
    body = g_bytes_new_from_bytes(whole, slice->first, slice->last - slice->first + 1);
    auto content_range = fmt::format("bytes {}-{}/{}", slice->first, slice->last, size);
    soup_message_headers_replace(headers, "Content-Range", content_range.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    body = g_bytes_ref(whole);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  g_bytes_unref(body);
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
    if (*count == 0 || size == 0) return Unsatisfiable{};
    return ByteRange{size - std::min(*count, size), size - 1};
  }
  auto first = parse_number(first_text);
  auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(last_text);
  if (!first || !last || *last < *first) return WholeFile{};
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, std::min(*last, size - 1)};
}

void serve_file(SoupServerMessage* msg, std::string_view encoded_path) {
  auto path = percent_decode(encoded_path);
  if (!path || !path->starts_with('/')) return not_found(msg);
  GMappedFile* mapped = map_regular_file(*path);
  if (!mapped) return not_found(msg);
  GBytes* whole = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);  // the bytes hold the mapping
  auto size = static_cast<std::uint64_t>(g_bytes_get_size(whole));
  answer_slice(msg, whole, parse_range(request_header(msg, "Range"), size));
  g_bytes_unref(whole);
  // The range is answered: libsoup must not cut the answer again (it would copy the
  // whole file for a multipart answer).
  soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Range");

  auto* headers = soup_server_message_get_response_headers(msg);
  if (soup_server_message_get_status(msg) != SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE) {
    std::string mime(mime_for_path(*path));
    soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  }
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // A document opened from here gets no script and no origin of ours.
  soup_message_headers_replace(headers, "Content-Security-Policy", "sandbox");
}

}  // namespace orvex::framework::http
