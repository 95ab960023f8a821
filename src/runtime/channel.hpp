#pragma once
// A multi-producer, single-consumer channel usable from plain threads and from
// tasks alike: threads block on condition variables, tasks suspend and are
// resumed through their own executor, so a waiting task never holds a worker.
//
// Policy:
//  - bounded (channel(capacity)): when full, send() and async_send() wait for
//    room and try_send() is told Full;
//  - unbounded (unbounded_channel()): never full, sends never wait.
// Closing: the channel closes for the receiver when the last Sender is gone
// (what is queued can still be received, then Closed); it closes for senders
// when the Receiver is gone (sends return Closed, queued items are dropped).
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace orvex::runtime {

enum class SendError { Full, Closed };
enum class RecvError { Timeout, Closed };

namespace detail {

// Resumes one suspended task by posting its completion to its executor.
using Waker = std::move_only_function<void()>;

inline void wake_all(std::vector<Waker>& wakers) {
  for (auto& wake : wakers) wake();
}

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  // The last sender closes the channel for the receiver.
  void drop_sender() {
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0) return;
      wakers.swap(recv_waiters_);
      readable_.notify_all();
      if (readable_hook_) readable_hook_();
    }
    wake_all(wakers);
  }

  // The receiver is gone: senders are told Closed and queued items dropped.
  void drop_receiver() {
    std::vector<Waker> wakers;
    std::deque<T> dropped;
    std::move_only_function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      hook.swap(readable_hook_);
      dropped.swap(items_);
      wakers.swap(send_waiters_);
      writable_.notify_all();
    }
    wake_all(wakers);
  }

  std::expected<void, SendError> try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return std::unexpected(SendError::Closed);
    if (full()) return std::unexpected(SendError::Full);
    push(std::move(value), lock);
    return {};
  }

  std::expected<void, SendError> send(T& value) {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [this] { return !receiver_alive_ || !full(); });
    if (!receiver_alive_) return std::unexpected(SendError::Closed);
    push(std::move(value), lock);
    return {};
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    readable_.wait_until(lock, deadline, [this] { return readable(); });
    return pop(lock);
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock lock(mutex_);
    readable_.wait(lock, [this] { return readable(); });
    return pop(lock);
  }

  void set_readable_hook(std::move_only_function<void()> hook) {
    std::lock_guard lock(mutex_);
    readable_hook_ = std::move(hook);
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return !receiver_alive_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Completes once an item or the close is there to receive; callers retry.
  auto wait_readable() {
    return wait_for_state(&ChannelState::recv_waiters_, [this] { return readable(); });
  }

  // Completes once there is room or the receiver is gone; callers retry.
  auto wait_writable() {
    return wait_for_state(&ChannelState::send_waiters_,
                          [this] { return !receiver_alive_ || !full(); });
  }

 private:
  bool full() const { return capacity_ != 0 && items_.size() >= capacity_; }
  bool readable() const { return !items_.empty() || senders_ == 0; }

  void push(T&& value, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(value));
    readable_.notify_one();
    if (readable_hook_) readable_hook_();
    std::vector<Waker> wakers;
    wakers.swap(recv_waiters_);
    lock.unlock();
    wake_all(wakers);
  }

  std::expected<T, RecvError> pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) {
      return std::unexpected(senders_ == 0 ? RecvError::Closed : RecvError::Timeout);
    }
    T value = std::move(items_.front());
    items_.pop_front();
    if (capacity_ == 0) return value;
    // One slot freed: wake one waiting thread and one waiting task. A waiter
    // that loses the race for the slot simply waits again.
    writable_.notify_one();
    Waker wake;
    if (!send_waiters_.empty()) {
      wake = std::move(send_waiters_.front());
      send_waiters_.erase(send_waiters_.begin());
    }
    lock.unlock();
    if (wake) wake();
    return value;
  }

  // Suspends the awaiting task until `ready` holds or a waker fires. `ready`
  // is checked under the lock so a change between the caller's attempt and
  // the suspension is never missed.
  template <class Ready>
  auto wait_for_state(std::vector<Waker> ChannelState::*waiters, Ready ready) {
    auto initiate = [this, waiters, ready](auto handler) {
      Waker wake = [handler = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
      };
      std::unique_lock lock(mutex_);
      if (!ready()) {
        (this->*waiters).push_back(std::move(wake));
        return;
      }
      lock.unlock();
      wake();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                        asio::use_awaitable);
  }

  mutable std::mutex mutex_;
  std::condition_variable readable_;  // threads waiting in recv
  std::condition_variable writable_;  // threads waiting in send
  std::vector<Waker> recv_waiters_;   // tasks waiting in async_recv
  std::vector<Waker> send_waiters_;   // tasks waiting in async_send
  std::move_only_function<void()> readable_hook_;  // see Receiver::on_readable
  std::deque<T> items_;
  const std::size_t capacity_;  // 0: unbounded
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side. Copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Never waits: Full when a bounded channel is full, Closed when the
  // receiver is gone.
  std::expected<void, SendError> try_send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    return state_->try_send(value);
  }

  // For threads: waits for room, or Closed when the receiver goes.
  std::expected<void, SendError> send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    return state_->send(value);
  }

  // For tasks: waits for room without holding a worker thread.
  Task<std::expected<void, SendError>> async_send(T value) {
    if (!state_) co_return std::unexpected(SendError::Closed);
    for (;;) {
      auto sent = state_->try_send(value);
      if (sent || sent.error() == SendError::Closed) co_return sent;
      co_await state_->wait_writable();
    }
  }

  // True once the receiver is gone.
  bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side. Dropping it closes the channel for the senders.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits: Timeout when empty and open, Closed when closed and drained.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    return state_->try_recv();
  }

  // For threads: waits for an item, or Closed once closed and drained.
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    return state_->recv();
  }

  // As recv(), but Timeout when nothing arrives within `timeout`.
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    if (!state_) return std::unexpected(RecvError::Closed);
    return state_->recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // For tasks: the next item, or nullopt once closed and drained. Waits
  // without holding a worker thread.
  Task<std::optional<T>> async_recv() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      auto item = state_->try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == RecvError::Closed) co_return std::nullopt;
      co_await state_->wait_readable();
    }
  }

  std::size_t size() const { return state_ ? state_->size() : 0; }

  // Calls `hook` whenever an item arrives or the channel closes, until this receiver goes,
  // so one loop can wait on several channels at once. It runs on the sender's thread under
  // the channel's lock: it may only schedule work (post to an executor), never touch the
  // channel. Once the receiver is gone it is never called again.
  void on_readable(std::move_only_function<void()> hook) {
    if (state_) state_->set_readable_hook(std::move(hook));
  }

 private:
  void close() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit: sends never wait and never see Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvex::runtime
