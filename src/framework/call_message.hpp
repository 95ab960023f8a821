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

// JSON text that never throws: invalid UTF-8 is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace orvex::framework
