#include "framework/invoke.hpp"

namespace orvex::framework {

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
