// See host_label.hpp.
#include "framework/http/host_label.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "framework/http/auth.hpp"
#include "framework/http/run_file.hpp"
#include "runtime/env.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::framework::http {

namespace {

// The label in the file, when the file is ours alone and holds one.
std::optional<std::string> read_label(const std::filesystem::path& file) {
  runtime::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  char text[64];
  const auto n = ::read(fd.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::string label(text, static_cast<std::size_t>(n));
  while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
  if (!valid_label(label)) return std::nullopt;
  return label;
}

// Creates the file with `label` unless it exists; false when it existed.
std::expected<bool, std::string> create_exclusive(const std::filesystem::path& file, const std::string& label) {
  runtime::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.is_open() && errno == EEXIST) return false;
  if (!fd.is_open()) return std::unexpected(fmt::format("cannot create {}: {}", file.string(), runtime::os_error_text(errno)));
  const std::string line = label + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd.get()) != 0) {
    auto error = fmt::format("cannot write {}: {}", file.string(), runtime::os_error_text(errno));
    ::unlink(file.c_str());
    return std::unexpected(error);
  }
  return true;
}

}  // namespace

std::filesystem::path host_label_file_from_env() {
  constexpr const char* kName = "http-host-label";
  if (auto data = runtime::env_text("XDG_DATA_HOME"); !data.empty()) return std::filesystem::path(data) / "orvex" / kName;
  if (auto home = runtime::env_text("HOME"); !home.empty())
    return std::filesystem::path(home) / ".local" / "share" / "orvex" / kName;
  return {};
}

std::expected<std::string, std::string> installation_label(const std::filesystem::path& file) {
  if (auto kept = read_label(file)) return *kept;
  auto label = make_label();
  if (!label) return std::unexpected(label.error());
  // The usual first run: no file yet. Made exclusively, so a second process starting at
  // the same moment reads the label the first one wrote.
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ignored))) {
    if (auto made = make_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
    auto created = create_exclusive(file, *label);
    if (!created) return std::unexpected(created.error());
    if (*created) return *label;
    if (auto kept = read_label(file)) return *kept;
  }
  // Something else is there (not ours, readable by others, or no label): replaced.
  if (auto written = write_private_file(file, *label + "\n"); !written) return std::unexpected(written.error());
  return *label;
}

}  // namespace orvex::framework::http
