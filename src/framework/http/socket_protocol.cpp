/*
 * Checks the text of a page's call and writes the frames that answer it. The id ties the two
 * together: it is read before the name and the arguments, so a fault in those can still be
 * reported under it, and it is put into each answer. Nothing is kept between calls.
 */
#include "framework/http/socket_protocol.hpp"

#include <fmt/format.h>

#include "framework/http/server.hpp"

namespace orvex::framework::http {

namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> call_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto id = it->get<std::uint64_t>();
    return id <= kMaxSafeInteger ? std::optional(id) : std::nullopt;
  }
  auto id = it->get<std::int64_t>();
  // The parser stores non-negative literals as unsigned, so from parsed text only those with a
  // minus sign get here: -1 is refused, -0 gives 0.
  return id >= 0 ? std::optional(static_cast<std::uint64_t>(id)) : std::nullopt;
}

}  // namespace

std::expected<SocketCall, BadCall> parse_socket_call(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  if (message.is_discarded() || !message.is_object()) return std::unexpected(BadCall{{}, "not a JSON object"});
  auto id = call_id(message);
  if (!id) return std::unexpected(BadCall{{}, "no usable id"});
  auto name = message.find("name");
  if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::unexpected(BadCall{id, "the call has no command name"});
  SocketCall call{*id, name->get<std::string>()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(BadCall{id, "the arguments must be a JSON object"});
    call.args = std::move(*args);
  }
  return call;
}

std::variant<TextFrame, BinaryFrame> encode_answer(std::uint64_t id, Answer answer) {
  if (auto* bytes = std::get_if<Bytes>(&answer)) {
    Bytes frame(8 + bytes->size());
    // Lowest byte first whatever the machine's byte order: id 258 gives 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<std::uint8_t>(id >> (8 * i));
    std::copy(bytes->begin(), bytes->end(), frame.begin() + 8);
    return BinaryFrame{std::move(frame)};
  }
  if (auto* error = std::get_if<ErrorAnswer>(&answer)) return TextFrame{encode_error(id, error->text)};
  // The value is spliced in as finished text, so a JsonText keeps its key order.
  return TextFrame{fmt::format(R"({{"id":{},"ok":{}}})", id, json_text(answer).value_or("null"))};
}

std::string encode_error(std::uint64_t id, std::string_view text) {
  return dump_json({{"id", id}, {"err", text}});
}


}  // namespace orvex::framework::http
