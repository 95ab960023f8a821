/*
 * Resolves the libav functions by name into one static table through dlopen and dlsym. The
 * outcome, table address or error text, sits in a function-local static, so the load is tried once
 * and a failure is not retried.
 */
#include "platform/libav.hpp"

#include <dlfcn.h>

#include <libavutil/macros.h>

namespace orvex::platform {

std::expected<const Libav*, std::string> libav() {
  static const auto loaded = []() -> std::expected<const Libav*, std::string> {
    // libavutil's functions are found through libavcodec's handle: it loads them as its own.
    const std::string file = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected("cannot load " + file + ": " + dlerror());
    static Libav table;
    std::string missing;
// A name not found is added to `missing` and the lookup goes on, so one error lists them all.
#define ORVEX_LIBAV_LOOKUP(name)                                                   \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name));     \
  if (!table.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    ORVEX_LIBAV_FUNCTIONS(ORVEX_LIBAV_LOOKUP)
#undef ORVEX_LIBAV_LOOKUP
    if (!missing.empty()) {
      dlclose(handle);
      return std::unexpected(file + " lacks " + missing);
    }
    // The handle stays open from here on, because the table's pointers lead into the library.
    return &table;
  }();
  return loaded;
}

}  // namespace orvex::platform
