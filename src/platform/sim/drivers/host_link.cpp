// The host table a driver stand-in was given (see host_link.hpp). Read-only after load.
#include "platform/sim/drivers/host_link.hpp"

#include <atomic>

namespace orvex::sim_driver {
namespace {
// Only the pointer is kept, so the caller's table has to stay alive for as long as driver calls
// can come.
std::atomic<const OrvexDriverHost*> g_host{nullptr};
}

void attach_host(const OrvexDriverHost* host) {
  // A table smaller than the layout known here is ignored, because reading its last members would
  // run past its end. The release store pairs with the acquire loads below: a thread that sees the
  // pointer also sees the filled table.
  if (host && host->size >= sizeof(OrvexDriverHost)) g_host.store(host, std::memory_order_release);
}

std::optional<std::int32_t> injected_failure(const char* call) {
  const auto* host = g_host.load(std::memory_order_acquire);
  std::int32_t code = 0;
  // The return value tells whether a failure was pending; the code cannot, since 0 may itself be
  // injected.
  if (host && host->take_failure(call, &code)) return code;
  return std::nullopt;
}

std::optional<OrvexTextureView> texture_view(void* texture) {
  const auto* host = g_host.load(std::memory_order_acquire);
  OrvexTextureView view{};
  if (host && texture && host->texture_view(texture, &view)) return view;
  return std::nullopt;
}

void texture_add_ref(void* texture) {
  if (const auto* host = g_host.load(std::memory_order_acquire)) host->texture_add_ref(texture);
}

void texture_release(void* texture) {
  if (const auto* host = g_host.load(std::memory_order_acquire)) host->texture_release(texture);
}

void log_line(int level, const char* text) {
  if (const auto* host = g_host.load(std::memory_order_acquire)) host->log(level, text);
}

void (*row_converter())(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                        std::uint32_t) {
  const auto* host = g_host.load(std::memory_order_acquire);
  return host ? host->bgra_to_nv12_rows : nullptr;
}

}  // namespace orvex::sim_driver
