#pragma once
// A page's call of a named command and its one answer. A Reply may be answered from any
// thread.
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/byte_buffer.hpp"
#include "runtime/unique_fd.hpp"

namespace orvex::framework {

struct ErrorAnswer {
  std::string text;
};
// A JSON value already written, sent as it is: records keep their keys in
// declaration order, which nlohmann::json (sorted keys) would not.
struct JsonText {
  std::string text;
};
// Left uninitialised when sized: an answer's bytes are written once, by what makes them.
using Bytes = runtime::ByteBuffer;
// The first `size` bytes of an open file as raw bytes for the page (a clip): a host that
// can sends them as they are read, never holding them whole; read_whole() gives them as
// Bytes to one that cannot. Copies share the file, which closes with the last of them.
struct FileBytes {
  std::shared_ptr<const runtime::UniqueFd> file;
  std::uint64_t size = 0;
};
// A JSON value, raw bytes (file data for the page) or an error text.
using Answer = std::variant<nlohmann::json, Bytes, ErrorAnswer, JsonText, FileBytes>;

// The bytes of `file` behind `head` free bytes left unwritten at the front (for a frame's
// head): all `size` of them, fewer when the file has shrunk since; the error text when it
// cannot be read.
std::expected<Bytes, std::string> read_whole(const FileBytes& file, std::size_t head = 0);
// An answer of FileBytes as Bytes (read_whole), or as the error it met; others unchanged.
Answer settle_file(Answer answer);

// The JSON text of a value answer (never throws: invalid UTF-8 is replaced); none for
// bytes and errors.
std::optional<std::string> json_text(const Answer& answer);

// Answers a call exactly once. Move-only; answering twice is ignored, and a reply
// dropped unanswered answers the error kDroppedReply. Answering is thread-safe: the
// host's sink takes the answer back to the page from any thread.
class Reply {
 public:
  using Sink = std::move_only_function<void(Answer)>;
  static constexpr std::string_view kDroppedReply = "the command ended without an answer";

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(Answer answer);
  void ok(nlohmann::json value) { answer(Answer{std::move(value)}); }
  void bytes(Bytes data) { answer(Answer{std::move(data)}); }
  void error(std::string text) { answer(Answer{ErrorAnswer{std::move(text)}}); }

  bool pending() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// The barrier of a call's handler: logs the exception it threw and answers the call
// with its text (unless it was answered already).
void answer_failure(std::string_view command, Reply& reply, std::exception_ptr failure) noexcept;

struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // label of the calling window
  Reply reply;
};

}  // namespace orvex::framework
