#pragma once
// A value shared between threads, reached only through short locked sections: a copy
// taken out, a whole value put in, or a short function run under the lock (never wait
// inside it). Any thread. With std::shared_mutex, copies are taken under the read lock.
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace orvex::runtime {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    ReadLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Moves the value out, leaving a default one (an empty optional).
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `fn` on the value under the (exclusive) lock and gives its result.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  using ReadLock = std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>, std::shared_lock<Mutex>,
                                      std::lock_guard<Mutex>>;
  mutable Mutex mutex_;
  T value_;
};

// A value read far more often than it is replaced (settings): copies share the lock.
template <class T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace orvex::runtime
