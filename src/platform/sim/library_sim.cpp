// platform/library.hpp on the virtual desktop. The system folder holds the GPU vendors'
// encoder libraries (our stand-ins, carried inside the executable and written once to the
// content cache); a vendor's library is there only while the desktop has an adapter of
// that vendor. Other names are not found. Each load hands the library the host table
// (platform/sim/drivers/driver_host.h): failure injection, logging, texture memory and
// the BGRA to NV12 rows.
//
// Threading: any thread; the cache is written once per process under a once-flag.
#include "platform/library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "runtime/assets.hpp"
#include "platform/d3d11.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/drivers/driver_host.h"
#include "platform/sim/faults.hpp"
#include "platform/sim/library_sim.hpp"
#include "platform/sim/nv12_rows.hpp"
#include "runtime/content_cache.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::platform::sim {
namespace embedded {
// Generated from the built stand-in libraries by orvex_embed (drivers/CMakeLists.txt).
std::span<const runtime::EmbeddedAsset> driver_files();
}  // namespace embedded

namespace {

struct Driver {
  std::string_view file;
  std::uint32_t vendor_id;
};
constexpr Driver kDrivers[] = {{"nvEncodeAPI64.dll", 0x10DE}, {"amfrt64.dll", 0x1002}};

bool same_name(std::string_view a, std::string_view b) {
  // The unsigned char parameters matter: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

const Driver* driver_named(std::string_view name) {
  for (const auto& d : kDrivers) {
    if (same_name(d.file, name)) return &d;
  }
  return nullptr;
}

bool adapter_present(std::uint32_t vendor_id) {
  const auto adapters = desktop().adapters();
  return std::ranges::any_of(adapters, [&](const Adapter& a) { return a.vendor_id == vendor_id; });
}

// ---- the host table ------------------------------------------------------------------

d3d11::Texture2D* texture_of(void* p) { return static_cast<d3d11::Texture2D*>(p); }

// Returns 1 with the code stored, or 0 with the code untouched. Exceptions stop here and count as
// no failure, so none unwinds into the library that called.
int host_take_failure(const char* call, std::int32_t* code) {
  try {
    auto pending = take_failure(call);
    if (!pending) return 0;
    *code = *pending;
    return 1;
  } catch (...) {
    return 0;
  }
}

void host_log(int level, const char* text) {
  constexpr log::Level kLevels[] = {log::Level::Debug, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                    log::Level::Error};
  // Levels outside 0 to 4 are clamped, so 7 logs as Error and -1 as Debug; null text becomes an
  // empty message.
  log::write(kLevels[std::clamp(level, 0, 4)], log::target::platform, text ? text : "");
}

// The view is filled only when 1 is returned. It takes no reference on the texture, so a library
// that keeps the pointers has to hold one through host_add_ref.
int host_texture_view(void* texture, OrvexTextureView* view) {
  auto* t = texture_of(texture);
  if (!t || !view || t->kind() != d3d11::ObjectKind::Texture2D) return 0;
  const auto memory = t->memory();
  const auto& desc = t->desc();
  *view = {reinterpret_cast<std::uint8_t*>(memory.data), reinterpret_cast<std::uint8_t*>(memory.uv),
           memory.row_pitch, desc.width, desc.height, static_cast<std::uint32_t>(desc.format)};
  return 1;
}

void host_add_ref(void* texture) {
  if (texture) texture_of(texture)->add_ref();
}
void host_release(void* texture) {
  if (texture) texture_of(texture)->release();
}

// The table has static storage, so the address given to a library stays valid after load_library
// returns. The entries are positional and must follow the field order of OrvexDriverHost.
constexpr OrvexDriverHost kHost = {sizeof(OrvexDriverHost), host_take_failure, host_log, host_texture_view,
                                   host_add_ref, host_release, rows::bgra_to_nv12};

}  // namespace

// The outcome of the first completed attempt, success or failure, is kept for the life of the
// process; later calls return it without trying again.
std::expected<std::filesystem::path, std::string> driver_folder() {
  static std::once_flag once;
  static std::expected<std::filesystem::path, std::string> folder;
  std::call_once(once, [] {
    const runtime::AssetTable carried(embedded::driver_files());
    std::vector<runtime::Asset> assets;
    std::vector<runtime::CachedFile> files;
    // Reserving for every driver keeps the vector from reallocating, so its elements stay in place
    // while files refers to their bytes.
    assets.reserve(std::size(kDrivers));
    for (const auto& d : kDrivers) {
      auto asset = carried.get(d.file);
      if (!asset) {
        // One missing library fails the whole folder, so the other vendor's library cannot be
        // loaded either.
        folder = std::unexpected(fmt::format("the program carries no {}", d.file));
        return;
      }
      assets.push_back(std::move(*asset));
      files.push_back({d.file, assets.back().bytes});
    }
    folder = runtime::place_in_cache(files, runtime::content_cache_root());
    if (folder) log::info(log::target::platform, "GPU encoder libraries in {}", folder->string());
  });
  return folder;
}

}  // namespace orvex::platform::sim

namespace orvex::platform {

void Library::reset() noexcept {
  // The handle is cleared as it is taken, so a repeated reset() does not close it twice.
  if (auto* h = std::exchange(handle_, nullptr)) dlclose(h);
}

std::expected<Library, HResult> load_library(std::string_view name) {
  const auto* driver = sim::driver_named(name);
  // An unknown name and an absent vendor look the same to the caller. With only a 0x1002 adapter,
  // nvEncodeAPI64.dll is not found even if the cache already holds it. Adapters are asked for on
  // each load, so the answer follows the desktop.
  if (!driver || !sim::adapter_present(driver->vendor_id)) return std::unexpected(HRESULT_MOD_NOT_FOUND);
  auto folder = sim::driver_folder();
  if (!folder) {
    log::warn(log::target::platform, "GPU encoder libraries unavailable: {}", folder.error());
    return std::unexpected(HRESULT_MOD_NOT_FOUND);
  }
  // The path uses the table's spelling, not the caller's: names match in any case, but the file
  // system may be case-sensitive.
  const auto path = *folder / std::string(driver->file);
  // RTLD_NOW makes an unresolved function fail here rather than at its first call, and RTLD_LOCAL
  // keeps one library's symbols from resolving another's.
  Library library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    log::warn(log::target::platform, "cannot load {}: {}", path.string(), dlerror());
    return std::unexpected(HRESULT_MOD_NOT_FOUND);
  }
  // The host table is handed over before the caller can look up any function. A library without
  // the attach entry is still returned, just without a host.
  if (auto attach = get_proc<OrvexDriverAttachFn>(library, ORVEX_DRIVER_ATTACH)) (*attach)(&sim::kHost);
  return library;
}

std::expected<void*, HResult> get_proc_address(const Library& library, std::string_view name) {
  if (!library) return std::unexpected(E_HANDLE);
  // dlsym needs a terminated string, which a string_view does not promise, hence the copy.
  void* symbol = dlsym(library.handle(), std::string(name).c_str());
  if (!symbol) return std::unexpected(HRESULT_PROC_NOT_FOUND);
  return symbol;
}

}  // namespace orvex::platform
