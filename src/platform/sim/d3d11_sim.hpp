#pragma once
// Controls and observations of the Direct3D 11 stand-in that Windows has no call for:
// removing a device as a driver reset would, and counting unprotected concurrent use.
#include "platform/sim/sim_only.hpp"

#include <cstdint>

#include "platform/d3d11.hpp"

namespace orvex::platform::sim {

// From now on every call on `device` and its objects fails with `reason`
// (DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_RESET, ...), as after a driver reset.
void remove_device(d3d11::Device& device, HResult reason);

// Times two threads used the device's immediate context at once while its multithread
// protection was off (undefined behaviour on Windows; here the calls are still serialised).
std::uint64_t unprotected_concurrent_calls(const d3d11::Device& device);

}  // namespace orvex::platform::sim
