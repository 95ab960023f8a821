#pragma once
// The file-name stem made from a name a user typed (an editor project's name).
// Threads: a pure function.
#include <string>
#include <string_view>

namespace orvex::replay::clip {

// Surrounding (Unicode) white space removed; ASCII letters and digits kept, " ", "-" and "_" turned
// into "_", anything else dropped; "_" removed at both ends; at most 40 characters.
std::string sanitize_file_stem(std::string_view name);

}  // namespace orvex::replay::clip
