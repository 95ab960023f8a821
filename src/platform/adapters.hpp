#pragma once
// The graphics adapters (DXGI adapter enumeration), in the system's order: the first is
// the default adapter that a device created without one uses. A machine without a GPU
// still lists the software adapter ("Microsoft Basic Render Driver").
#include <vector>

#include "platform/d3d11.hpp"

namespace orvex::platform {

inline constexpr std::uint32_t kSoftwareAdapterVendor = 0x1414;

std::vector<d3d11::AdapterInfo> enum_adapters();

}  // namespace orvex::platform
