#pragma once
// A single value handed from one side to the other, once. Built on a channel
// of capacity one whose only sender is consumed by send(), so the receiver
// sees either the value or, when the sender is dropped unsent, Closed.
#include <chrono>
#include <expected>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace orvex::runtime {

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Delivers `value`; false when the receiver is gone. Consumes the sender.
  bool send(T value) && {
    Sender<T> sender = std::move(sender_);
    return sender.try_send(std::move(value)).has_value();
  }

 private:
  Sender<T> sender_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // Closed when the sender was dropped without sending (or the value was
  // already taken); try_recv and recv_for give Timeout while still waiting.
  std::expected<T, RecvError> recv() { return receiver_.recv(); }
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    return receiver_.recv_for(timeout);
  }
  std::expected<T, RecvError> try_recv() { return receiver_.try_recv(); }

  // For tasks: waits without holding a worker thread.
  Task<std::expected<T, RecvError>> async_recv() {
    std::optional<T> value = co_await receiver_.async_recv();
    if (!value) co_return std::unexpected(RecvError::Closed);
    co_return std::move(*value);
  }

 private:
  Receiver<T> receiver_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [sender, receiver] = channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace orvex::runtime
