/*
 * Turns a path and an optional Range header into a status, headers and an open descriptor for the
 * caller to send from. answer_file starts from the 404 defaults and changes them only once the
 * file is open, so a failed open returns them untouched. The descriptor has one owner at a time: a
 * move hands it on, and the destructor closes one still held.
 */
#include "framework/gtk/file_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/assets.hpp"
#include "framework/range_header.hpp"
#include "framework/local_files.hpp"

namespace orvex::framework::gtk {

namespace {


void add_common_headers(FileAnswer& answer) {
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // A document opened from here gets no script and no origin of ours.
  answer.headers.emplace_back("Content-Security-Policy", "sandbox");
}

}  // namespace

// The member defaults apply first, so fd is -1 and the assignment finds nothing to close.
FileAnswer::FileAnswer(FileAnswer&& other) noexcept { *this = std::move(other); }

FileAnswer& FileAnswer::operator=(FileAnswer&& other) noexcept {
  if (this == &other) return *this;
  if (fd >= 0) close(fd);
  status = other.status;
  content_type = std::move(other.content_type);
  headers = std::move(other.headers);
  // Leaves -1 in the source, whose destructor would otherwise close the descriptor now held here.
  fd = other.release_fd();
  first = other.first;
  end = other.end;
  return *this;
}

FileAnswer::~FileAnswer() {
  if (fd >= 0) close(fd);
}

FileAnswer answer_file(const std::string& path, std::optional<std::string_view> range_header) {
  FileAnswer answer;
  auto file = path.starts_with('/') ? open_regular_file(path) : std::nullopt;
  if (!file) return answer;
  auto [fd, size] = *file;
  add_common_headers(answer);
  auto range = parse_range(range_header, size);
  if (std::holds_alternative<Unsatisfiable>(range)) {
    // The answer does not own the descriptor yet, so its destructor would not close it.
    close(fd);
    answer.status = 416;
    answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return answer;
  }
  answer.fd = fd;
  answer.content_type = std::string(runtime::mime_for_path(path));
  if (const auto* slice = std::get_if<ByteRange>(&range)) {
    answer.status = 206;
    answer.first = slice->first;
    // The header's last byte is inclusive but end is not: bytes 0-99 give end 100 and a
    // Content-Length of 100.
    answer.end = slice->last + 1;
    answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", slice->first, slice->last, size));
  } else {
    answer.status = 200;
    answer.end = size;
  }
  answer.headers.emplace_back("Content-Length", std::to_string(answer.end - answer.first));
  return answer;
}

}  // namespace orvex::framework::gtk
