// Answers of page calls: JSON text of values and the once-only reply.
#include "framework/invoke.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "framework/host.hpp"
#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework {

std::optional<std::string> json_text(const Answer& answer) {
  if (const auto* text = std::get_if<JsonText>(&answer)) return text->text;
  if (const auto* value = std::get_if<nlohmann::json>(&answer))
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::nullopt;
}

std::expected<Bytes, std::string> read_whole(const FileBytes& file, std::size_t head) {
  Bytes bytes(head + static_cast<std::size_t>(file.size));
  std::size_t got = 0;
  while (got < file.size) {
    // Reading at an explicit offset leaves the shared descriptor's position alone, so copies of
    // one FileBytes do not disturb each other. A short read is continued from `got`.
    const auto n = ::pread(file.file->get(), bytes.data() + head + got, static_cast<std::size_t>(file.size) - got,
                           static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("Failed reading the file: ") + std::strerror(errno));
    if (n == 0) break;  // shrunk: what it holds now
    got += static_cast<std::size_t>(n);
  }
  // With head 8 and size 100, a file shrunk to 60 bytes gives a buffer of 68.
  bytes.resize(head + got);
  return bytes;
}

Answer settle_file(Answer answer) {
  const auto* file = std::get_if<FileBytes>(&answer);
  if (!file) return answer;
  auto bytes = read_whole(*file);
  if (!bytes) return ErrorAnswer{std::move(bytes.error())};
  return Answer{std::move(*bytes)};
}

std::string event_message(const EmittedEvent& event) {
  // The name is escaped as a JSON string, but the payload is inserted unchanged and must already
  // be JSON text.
  return R"({"event":)" + nlohmann::json(event.event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         R"(,"payload":)" + event.payload + "}";
}

Reply& Reply::operator=(Reply&& other) noexcept {
  // Moving a reply onto itself must not answer its own call as dropped. Otherwise a call still
  // pending here is answered before its sink is replaced.
  if (this != &other) {
    if (sink_) answer(ErrorAnswer{std::string(kDroppedReply)});
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) answer(ErrorAnswer{std::string(kDroppedReply)});
}

void answer_failure(std::string_view command, Reply& reply, std::exception_ptr failure) noexcept {
  try {
    const auto text = fmt::format("command {} failed: {}", command, runtime::detail::exception_text(failure));
    log::error(log::target::framework, "{}", text);
    // Does nothing if the command answered before it threw; the failure is logged all the same.
    reply.error(text);
  } catch (...) {
    reply.error("command failed");  // no memory for the text; the call is still answered
  }
}

void Reply::answer(Answer value) {
  if (!sink_) return;
  // The sink is taken out before it runs, so a second answer made from within it finds nothing
  // pending. The moved-from member's state is unspecified, hence the explicit clearing.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(value));
}

}  // namespace orvex::framework
