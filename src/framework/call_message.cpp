// Call messages: the JSON text a page sends to run a command.
#include "framework/call_message.hpp"

#include <utility>

#include <fmt/format.h>

namespace orvex::framework {

namespace {

// Whether arrays and objects in `text` nest deeper than `limit`; brackets within strings
// do not count. A linear look that holds nothing: the parser would build every level first.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is text whatever it is, so in "a\"[" the inner quote does
      // not end the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open level passes and the 65th ends the scan at once.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is passed over, so the unsigned depth cannot wrap;
      // whether brackets match is left to the parser.
      --depth;
    }
  }
  return false;
}

// Takes only numbers written as integers: 7 is an id, while 7.0 and "7" give none.
std::optional<std::uint64_t> call_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto id = it->get<std::uint64_t>();
    return id <= kMaxCallId ? std::optional(id) : std::nullopt;
  }
  auto id = it->get<std::int64_t>();  // only "-0" reaches here as a usable id
  return id >= 0 && static_cast<std::uint64_t>(id) <= kMaxCallId ? std::optional(static_cast<std::uint64_t>(id))
                                                                 : std::nullopt;
}

}  // namespace

std::optional<std::string> call_json_refusal(std::string_view text) {
  // The length is checked first, so the nesting scan never walks more than kMaxCallJsonBytes.
  if (text.size() > kMaxCallJsonBytes) return fmt::format("a call's JSON text may hold at most {} bytes", kMaxCallJsonBytes);
  if (nests_deeper_than(text, kMaxCallJsonDepth))
    return fmt::format("a call's JSON text may nest at most {} levels deep", kMaxCallJsonDepth);
  return std::nullopt;
}

std::expected<CallMessage, BadCallMessage> parse_call_message(std::string_view text) {
  if (auto refused = call_json_refusal(text)) return std::unexpected(BadCallMessage{std::nullopt, std::move(*refused)});
  // The false turns exceptions off: malformed text comes back as a discarded value, tested next.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(BadCallMessage{std::nullopt, "not a JSON object"});
  auto id = call_id(message);
  if (!id) return std::unexpected(BadCallMessage{std::nullopt, "no call id"});
  auto name = message.find("name");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // before it.
  if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::unexpected(BadCallMessage{id, "the command name must be a non-empty text"});
  CallMessage call{*id, name->get<std::string>()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(BadCallMessage{id, "the arguments must be a JSON object"});
    // Moved out rather than copied, since nothing reads the message after this.
    call.args = std::move(*args);
  }
  return call;
}

std::string dump_json(const nlohmann::json& value) {
  // Compact, on one line, with non-ASCII text kept as UTF-8; the default error handler would throw
  // on invalid bytes, where this one writes U+FFFD.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvex::framework
