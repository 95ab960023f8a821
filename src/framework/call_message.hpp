#pragma once
// The call message a page sends to run a command, the same over every host's channel:
//   {"id":<n>,"name":"<command>","args":{...}}
// A call with arguments given as bytes comes as a form instead (form.hpp). Pure functions;
// any thread.
#include <cstddef>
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

// The most JSON text a call may carry: a call message, or the JSON arguments of a posted
// call (its body, or a form's part "args"). Bytes come only as a form's parts, so the
// largest JSON a command takes is an editor project's text (save_editor_project): some
// KiB, a few hundred with thousands of text layers and cuts. 8 MiB leaves it room many
// times over, and parses in a fraction of a second.
inline constexpr std::size_t kMaxCallJsonBytes = std::size_t{8} << 20;
// The deepest nesting of arrays and objects a call's JSON text may have. A project nests
// four levels (a text layer's record in the project's list of them), a call message one more.
inline constexpr std::size_t kMaxCallJsonDepth = 64;

// Why a call's JSON text is refused before it is parsed: longer than kMaxCallJsonBytes, or
// nested deeper than kMaxCallJsonDepth. None when it may be parsed.
std::optional<std::string> call_json_refusal(std::string_view text);

// Ids are whole numbers from 0 to kMaxCallId; the name is a non-empty text; missing
// or null args are {}, other args must be an object.
std::expected<CallMessage, BadCallMessage> parse_call_message(std::string_view text);

// JSON text that never throws: invalid UTF-8 is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace orvex::framework
