/*
 * A function-local static holds the table, so concurrent first callers wait for one construction
 * and then share it.
 */
#include "framework/framework_files.hpp"

namespace orvex::framework {
namespace embedded {
std::span<const runtime::EmbeddedAsset> framework_files();
}

const runtime::AssetTable& framework_assets() {
  static const runtime::AssetTable table(embedded::framework_files());
  return table;
}

}  // namespace orvex::framework
