#pragma once
// The messages of a page's WebSocket (and the body of the answer to a page's form POST to
// /invoke, in either host).
//   page -> host  text   {"id":<n>,"name":"<command>","args":{...}}
//   host -> page  text   {"id":<n>,"ok":<value>} | {"id":<n>,"err":"<text>"}
//                 binary 8-byte little-endian id, then the bytes of a raw answer
//                 text   {"event":"<name>","payload":<value>}
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"

namespace orvex::framework {

struct TextFrame {
  std::string text;
};
struct BinaryFrame {
  Bytes bytes;
};
std::variant<TextFrame, BinaryFrame> encode_answer(std::uint64_t id, Answer answer);
// The head of a binary answer: its call id, 8 bytes little-endian.
std::array<std::uint8_t, 8> binary_answer_head(std::uint64_t id);
std::string encode_error(std::uint64_t id, std::string_view text);

}  // namespace orvex::framework
