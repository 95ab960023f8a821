#pragma once
// The arguments of POST /invoke (both hosts): a JSON object, or a form
// (multipart/form-data) whose part "args" holds the JSON arguments and whose every other
// part is the argument of its name as bytes. A form is taken apart off the UI thread: it
// may hold hundreds of MiB. Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::framework {

// A form carries a command's arguments as bytes: at most the largest a command takes (a
// rendered edit, 384 MiB) and 1 MiB for the JSON arguments and the parts' heads. Larger
// ones are refused from the request head.
inline constexpr std::uint64_t kMaxFormBytes = std::uint64_t{385} * 1024 * 1024;
// A form's parts: "args" and a part per byte argument. No command takes more than a few
// arguments; more parts are refused before any is taken.
inline constexpr std::size_t kMaxFormParts = 8;

// The JSON arguments: an object, or {} for blank text.
std::expected<nlohmann::json, std::string> json_arguments(std::string_view text);

// The arguments of a form's `body` whose parts are delimited by `boundary`. More than
// `max_parts` parts are refused before any is taken. The largest byte argument takes
// over the body's own buffer (its bytes moved to the front), so a large argument is
// never held twice; the other parts are copied.
std::expected<nlohmann::json, std::string> form_arguments(std::vector<std::uint8_t> body, std::string_view boundary,
                                                          std::size_t max_parts);

}  // namespace orvex::framework
