/*
 * Decodes URL components, reads decimal numbers and opens regular files, each giving nothing on
 * failure instead of a partial result.
 */
#include "framework/local_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace orvex::framework {

std::optional<std::string> percent_decode(std::string_view text) {
  // An empty view may hold a null pointer, which GLib would report as a failure.
  if (text.empty()) return std::string();
  char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (!decoded) return std::nullopt;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits must fill the whole text: "12a" parses as 12 but stops early, so it is refused.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<OpenFile> open_regular_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one returned even if the path
  // changes meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  return OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace orvex::framework
