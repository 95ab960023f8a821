#pragma once
// State one device shares with its context and every object made from it.
#include "platform/sim/sim_only.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/d3d11.hpp"

namespace orvex::platform::d3d11 {

struct DeviceShared {
  explicit DeviceShared(AdapterInfo a) : adapter(std::move(a)) {}

  AdapterInfo adapter;
  std::atomic<HResult> removed_reason{S_OK};
  std::atomic<bool> multithread_protected{false};
  std::atomic<std::uint64_t> unprotected_concurrent_calls{0};
  // Serialises the immediate context (and the video context behind it).
  std::recursive_mutex context_mutex;
  // The immediate context while one is alive (not a counted reference).
  std::mutex context_slot_mutex;
  DeviceContext* context = nullptr;

  bool removed() const { return removed_reason.load() != S_OK; }
};

// Holds the device's context lock for one call. With multithread protection off, a call
// that finds the context busy on another thread is counted and logged, then waits.
class ContextLock {
 public:
  explicit ContextLock(DeviceShared& device);
  ~ContextLock() { device_.context_mutex.unlock(); }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;

 private:
  DeviceShared& device_;
};

// The failure injected for `call`, as the call's outcome: an error code, or success
// without an object (a null Ref). Nothing injected: none.
template <class T>
std::optional<Result<T>> injected(std::string_view call);

// Shared by every creating call: the removal reason of a removed device, else the
// injected outcome of `call`, else none (the call goes ahead).
template <class T>
std::optional<Result<T>> refuse(const DeviceShared& device, std::string_view call) {
  if (device.removed()) return std::unexpected(device.removed_reason.load());
  return injected<T>(call);
}

}  // namespace orvex::platform::d3d11

#include "platform/sim/faults.hpp"

template <class T>
std::optional<orvex::platform::d3d11::Result<T>> orvex::platform::d3d11::injected(
    std::string_view call) {
  auto code = sim::take_failure(call);
  if (!code) return std::nullopt;
  if (succeeded(*code)) return Ref<T>{};
  return std::unexpected(*code);
}
