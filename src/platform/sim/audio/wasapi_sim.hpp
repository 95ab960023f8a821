#pragma once
// What the audio stand-ins report to tests and the control socket beyond the seam. Any
// thread: the counts are kept under their own lock.
#include "platform/sim/sim_only.hpp"

#include <string>

namespace orvex::platform::sim {

// Started capture streams on the endpoint (a capture endpoint's meter reads 0 without one).
int open_capture_streams(const std::string& endpoint_id);

// An endpoint id as the seam hands it out: the text "\uD800" inside an id becomes an
// unpaired surrogate, so a desktop file can describe an id Windows would garble.
std::u16string sim_endpoint_id_utf16(const std::string& id);

}  // namespace orvex::platform::sim
