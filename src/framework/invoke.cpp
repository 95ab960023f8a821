#include "framework/invoke.hpp"

#include "framework/host.hpp"

namespace orvex::framework {

std::optional<std::string> json_text(const Answer& answer) {
  if (const auto* text = std::get_if<JsonText>(&answer)) return text->text;
  if (const auto* value = std::get_if<nlohmann::json>(&answer))
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::nullopt;
}

std::string event_message(const EmittedEvent& event) {
  return R"({"event":)" + nlohmann::json(event.event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         R"(,"payload":)" + event.payload + "}";
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(ErrorAnswer{std::string(kDroppedReply)});
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) answer(ErrorAnswer{std::string(kDroppedReply)});
}

void Reply::answer(Answer value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(value));
}

}  // namespace orvex::framework
