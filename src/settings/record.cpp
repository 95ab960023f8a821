/*
 * Serialises JSON on one line, replacing invalid UTF-8 bytes rather than throwing.
 */
#include "settings/record.hpp"

namespace orvex::settings {

std::string compact_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvex::settings
