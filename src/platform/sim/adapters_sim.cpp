// platform/adapters.hpp on the virtual desktop.
#include "platform/adapters.hpp"
#include "platform/sim/desktop.hpp"

namespace orvex::platform {

std::vector<d3d11::AdapterInfo> enum_adapters() {
  std::vector<d3d11::AdapterInfo> out;
  for (const auto& a : sim::desktop().adapters()) out.push_back({a.name, a.vendor_id, true});
  // Added last, after the desktop's adapters in their own order, so the result is non-empty even
  // when the desktop has none.
  out.push_back({"Microsoft Basic Render Driver", kSoftwareAdapterVendor, false});
  return out;
}

}  // namespace orvex::platform
