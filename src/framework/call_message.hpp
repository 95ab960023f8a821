#pragma once
// The call message a page sends to run a command, the same over every host's channel:
//   {"id":<n>,"name":"<command>","args":{...}}
// A call with arguments given as bytes comes as a form instead (form.hpp). Pure functions;
// any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::framework {

struct CallMessage {
  std::uint64_t id = 0;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// Why a call message was refused; the id when the text had a usable one, so the call
// can still be answered with the text.
struct BadCallMessage {
  std::optional<std::uint64_t> id;
  std::string text;
};

// The largest id a page's script holds exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxCallId = (std::uint64_t{1} << 53) - 1;

// Ids are whole numbers from 0 to kMaxCallId; the name is a non-empty text; missing
// or null args are {}, other args must be an object.
std::expected<CallMessage, BadCallMessage> parse_call_message(std::string_view text);

// Parses JSON text as a value (discarded when it is not valid JSON). Arguments are the
// members of the root object, or with `args_key` of the root's member of that name. An
// argument that is a non-empty array of whole numbers from 0 to 255 is kept as one binary
// value instead of a value per element, so a page's large byte array costs a byte a byte;
// the argument readers of lists take both forms.
nlohmann::json parse_with_byte_arguments(std::string_view text, std::optional<std::string_view> args_key);

// JSON text that never throws: invalid UTF-8 is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace orvex::framework
