#pragma once
// The messages of a page's WebSocket.
//   page -> host  text   {"id":<n>,"name":"<command>","args":{...}}
//   host -> page  text   {"id":<n>,"ok":<value>} | {"id":<n>,"err":"<text>"}
//                 binary 8-byte little-endian id, then the bytes of a raw answer
//                 text   {"event":"<name>","payload":<value>}
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"

namespace orvex::framework::http {

struct SocketCall {
  std::uint64_t id = 0;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

struct BadCall {
  std::optional<std::uint64_t> id;  // none: the message cannot be answered
  std::string text;
};

// Ids are integers a page can hold exactly (0 to 2^53 - 1); missing or null args are {}.
std::expected<SocketCall, BadCall> parse_socket_call(std::string_view text);

struct TextFrame {
  std::string text;
};
struct BinaryFrame {
  Bytes bytes;
};
std::variant<TextFrame, BinaryFrame> encode_answer(std::uint64_t id, Answer answer);
std::string encode_error(std::uint64_t id, std::string_view text);

}  // namespace orvex::framework::http
