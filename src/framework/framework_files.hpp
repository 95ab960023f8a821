#pragma once
// The framework's own files, embedded like the product's pages: "/bridge.js". The table
// is built once, on first use, and read-only after that: any thread.
#include "runtime/assets.hpp"

namespace orvex::framework {

const runtime::AssetTable& framework_assets();

}  // namespace orvex::framework
