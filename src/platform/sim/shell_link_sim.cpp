// platform/shell_link.hpp on the virtual desktop: the apartment is a per-thread count, a
// link is a record in memory until saved as a JSON file (platform/sim/shell_link_sim.hpp).
// Failures can be injected by call name. A ShellLink is used on one thread.
#include "platform/sim/shell_link_sim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/faults.hpp"
#include "platform/wide_text.hpp"
#include "runtime/replace_file.hpp"

namespace orvex::platform {
namespace sim {
namespace {

// Kept per thread, so initializing one thread's apartment does not let another thread create
// links; zero makes create_shell_link fail.
thread_local int apartment_depth = 0;

constexpr HResult HRESULT_PATH_NOT_FOUND = hresult_from_win32(3);

// Errors not listed become E_FAIL, so a caller can tell only a missing path and a refused access
// from the rest.
HResult hresult_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    default:
      return E_FAIL;
  }
}

nlohmann::json record_json(const ShellLinkRecord& r) {
  return {{"shell_link", 1},
          {"target", r.target},
          {"working_directory", r.working_directory},
          {"arguments", r.arguments},
          {"description", r.description},
          {"icon", {{"path", r.icon_path}, {"index", r.icon_index}}}};
}

// Writes the record next to `file` under a temporary name, then renames it over `file`.
HResult write_record(const std::filesystem::path& file, const ShellLinkRecord& record) {
  using std::filesystem::perms;
  // dump(1) indents by one space for readability. The mode is 0644, so other users can read the
  // link but not change it.
  const auto written = runtime::replace_file(file, record_json(record).dump(1),
                                             perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  return written ? S_OK : hresult_of_errno(written.error().value());
}

}  // namespace

std::expected<ShellLinkRecord, std::string> read_shell_link(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  try {
    const auto j = nlohmann::json::parse(in);
    // A missing marker reads as 0 and is refused here. JSON that is not an object, or a marker
    // that is not a number, makes value() throw and ends in the catch below.
    if (j.value("shell_link", 0) != 1) return std::unexpected(fmt::format("{} is no shell link", file.string()));
    // at() throws on a missing key and the conversions throw on a wrong type, so a damaged file
    // gives an error and never a half-filled record.
    return ShellLinkRecord{j.at("target"), j.at("working_directory"), j.at("arguments"), j.at("description"),
                           j.at("icon").at("path"), j.at("icon").at("index")};
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} is no shell link: {}", file.string(), e.what()));
  }
}

}  // namespace sim

// The state behind one link. persist_file must be set by query_persist_file before save will write
// the record.
struct ShellLink::Impl {
  sim::ShellLinkRecord record;
  bool persist_file = false;
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to destroy it. A moved-from link holds no Impl, so it may only be destroyed or assigned to.
ShellLink::ShellLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShellLink::ShellLink(ShellLink&&) noexcept = default;
ShellLink& ShellLink::operator=(ShellLink&&) noexcept = default;
ShellLink::~ShellLink() = default;

HResult co_initialize_apartment() {
  // An injected failure returns before the count changes, so the caller must not balance it with
  // co_uninitialize.
  if (auto hr = sim::take_failure("CoInitializeEx")) return *hr;
  // Two calls in a row answer S_OK and then S_FALSE and leave the depth at 2. Both are successes,
  // and each needs its own co_uninitialize.
  return sim::apartment_depth++ == 0 ? S_OK : S_FALSE;
}

void co_uninitialize() {
  // A surplus call is ignored. A negative depth would make the next initialize answer S_FALSE and
  // pass the zero test in create_shell_link.
  if (sim::apartment_depth > 0) --sim::apartment_depth;
}

std::expected<ShellLink, HResult> create_shell_link() {
  // The injected failure is taken before the apartment check, so it is used up even on a thread
  // without an apartment.
  if (auto hr = sim::take_failure("CoCreateInstance(ShellLink)")) return std::unexpected(*hr);
  if (sim::apartment_depth == 0) return std::unexpected(CO_E_NOTINITIALIZED);
  return ShellLink(std::make_unique<ShellLink::Impl>());
}

namespace {

// One setter: the injected failure of its call, else the field takes the text.
HResult set_text(std::string_view call, std::string& field, std::u16string_view text) {
  // On an injected failure the field keeps its earlier text.
  if (auto hr = sim::take_failure(call)) return *hr;
  field = utf8_from_utf16(text);
  return S_OK;
}

}  // namespace

HResult ShellLink::set_path(std::u16string_view target) { return set_text("SetPath", impl_->record.target, target); }

HResult ShellLink::set_working_directory(std::u16string_view folder) {
  return set_text("SetWorkingDirectory", impl_->record.working_directory, folder);
}

HResult ShellLink::set_arguments(std::u16string_view arguments) {
  return set_text("SetArguments", impl_->record.arguments, arguments);
}

HResult ShellLink::set_description(std::u16string_view description) {
  return set_text("SetDescription", impl_->record.description, description);
}

HResult ShellLink::set_icon_location(std::u16string_view file, int index) {
  const HResult hr = set_text("SetIconLocation", impl_->record.icon_path, file);
  // The index changes only together with the path, so a failed call leaves the old icon whole.
  if (succeeded(hr)) impl_->record.icon_index = index;
  return hr;
}

HResult ShellLink::query_persist_file() {
  if (auto hr = sim::take_failure("QueryInterface(IPersistFile)")) return *hr;
  impl_->persist_file = true;
  return S_OK;
}

HResult ShellLink::save(std::u16string_view file, bool) {
  // Checked before the injected failure is taken, so a save without query_persist_file leaves that
  // failure pending for a later save.
  if (!impl_->persist_file) return E_NOINTERFACE;
  if (auto hr = sim::take_failure("IPersistFile::Save")) return *hr;
  return sim::write_record(std::filesystem::path(utf8_from_utf16(file)), impl_->record);
}

}  // namespace orvex::platform
