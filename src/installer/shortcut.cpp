/*
 * Creates a shell link file in three stages: make the folder, join a COM apartment, then fill and
 * save the link object. Each COM step passes through check, which turns a failed HRESULT into a
 * text with the step's name, and the first failure ends the work. The apartment is left again on
 * every return path through its destructor.
 */
#include "installer/shortcut.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/shell_link.hpp"
#include "platform/wide_text.hpp"
#include "runtime/os_error.hpp"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using platform::HResult;

constexpr std::u16string_view kDescription = u"Orvex \u2014 Zero-Copy Instant Replay & Clip Studio";

// The thread's apartment for the length of one link; left again only when joined.
struct Apartment {
  // Joining happens when the object is constructed. Each successful join needs its own leave, and
  // a failed one must have none, so the result is kept for the destructor.
  HResult joined = platform::co_initialize_apartment();
  ~Apartment() {
    if (platform::succeeded(joined)) platform::co_uninitialize();
  }
};

std::expected<void, std::string> check(HResult hr, std::string_view step) {
  if (platform::succeeded(hr)) return {};
  return std::unexpected(fmt::format("{} failed: {}", step, platform::system_error_text(hr)));
}

// The setters only change the object in memory; nothing reaches the disk until save, which needs
// the persist-file interface queried just before it.
std::expected<void, std::string> fill_and_save(platform::ShellLink& link, const fs::path& file, const fs::path& target,
                                               const fs::path& working_dir) {
  const auto wide = [](const fs::path& p) { return platform::utf16_from_utf8(p.string()); };
  if (auto r = check(link.set_path(wide(target)), "SetPath"); !r) return r;
  if (auto r = check(link.set_working_directory(wide(working_dir)), "SetWorkingDirectory"); !r) return r;
  if (auto r = check(link.set_description(kDescription), "SetDescription"); !r) return r;
  if (auto r = check(link.set_icon_location(wide(target), 0), "SetIconLocation"); !r) return r;
  if (auto r = check(link.query_persist_file(), "QueryInterface(IPersistFile)"); !r) return r;
  return check(link.save(wide(file), true), "IPersistFile::Save");
}

}  // namespace

std::expected<void, std::string> create_shortcut(const fs::path& link, const fs::path& target, const fs::path& working_dir) {
  // A bare file name has no parent, and there is then no folder to create. A folder that already
  // exists is no error.
  if (link.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec)
      return std::unexpected(fmt::format("Failed creating shortcut folder: {}", runtime::os_error_text(ec.value())));
  }
  // Must be declared before shell_link: locals are destroyed in reverse order, so the link is
  // released while COM is still initialised.
  Apartment apartment;
  auto shell_link = platform::create_shell_link();
  if (!shell_link)
    return std::unexpected(
        fmt::format("CoCreateInstance(ShellLink) failed: {}", platform::system_error_text(shell_link.error())));
  return fill_and_save(*shell_link, link, target, working_dir);
}

}  // namespace orvex::installer
