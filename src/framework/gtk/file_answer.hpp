#pragma once
// The answer for a local file asked for through the asset address: status, headers
// and the open file slice to send. Byte ranges as the http host reads them: one range
// gives 206 with Content-Range, a range past the end 416, anything else the whole
// file (200); a path that is not a readable regular file 404.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::framework::gtk {

struct FileAnswer {
  FileAnswer() = default;
  FileAnswer(FileAnswer&& other) noexcept;
  FileAnswer& operator=(FileAnswer&& other) noexcept;
  FileAnswer(const FileAnswer&) = delete;
  FileAnswer& operator=(const FileAnswer&) = delete;
  ~FileAnswer();

  // Gives up the descriptor (the caller closes it); -1 when there is none.
  int release_fd() { return std::exchange(fd, -1); }

  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;  // open on the file when there are bytes to send
  std::uint64_t first = 0, end = 0;  // the bytes [first, end) to send
};

FileAnswer answer_file(const std::string& path, std::optional<std::string_view> range_header);

}  // namespace orvex::framework::gtk
