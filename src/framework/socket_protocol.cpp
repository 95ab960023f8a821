/*
 * Builds the frames that answer a page's call: encode_answer picks the frame by the kind of
 * answer, with files and raw bytes going out as binary and errors and other values as JSON text.
 */
#include "framework/socket_protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "framework/call_message.hpp"

namespace orvex::framework {

std::variant<TextFrame, BinaryFrame> encode_answer(std::uint64_t id, Answer answer) {
  if (auto* file = std::get_if<FileBytes>(&answer)) {
    // Read straight into the frame, behind its head.
    auto frame = read_whole(*file, 8);
    // A failed read becomes an error text under the same id, so the call still gets its answer.
    if (!frame) return TextFrame{encode_error(id, frame.error())};
    std::ranges::copy(binary_answer_head(id), frame->begin());
    return BinaryFrame{std::move(*frame)};
  }
  if (auto* bytes = std::get_if<Bytes>(&answer)) {
    Bytes frame(8 + bytes->size());
    std::ranges::copy(binary_answer_head(id), frame.begin());
    std::ranges::copy(*bytes, frame.begin() + 8);
    return BinaryFrame{std::move(frame)};
  }
  if (auto* error = std::get_if<ErrorAnswer>(&answer)) return TextFrame{encode_error(id, error->text)};
  // The value is JSON text already and is spliced in unparsed; without a text it becomes null.
  return TextFrame{fmt::format(R"({{"id":{},"ok":{}}})", id, json_text(answer).value_or("null"))};
}

std::array<std::uint8_t, 8> binary_answer_head(std::uint64_t id) {
  std::array<std::uint8_t, 8> head{};
  // Lowest byte first: id 258 gives 2, 1 and then six zeros.
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return head;
}

std::string encode_error(std::uint64_t id, std::string_view text) {
  return dump_json({{"id", id}, {"err", text}});
}

}  // namespace orvex::framework
