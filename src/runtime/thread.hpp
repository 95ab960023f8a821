#pragma once
// Named threads. The kernel keeps at most 15 bytes of a thread name, so the
// full name is also kept per thread for log lines; threads are started with
// pthreads so the stack size can be chosen.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvex::runtime {

// Names the calling thread. The kernel gets the first 15 bytes, cut back so a
// UTF-8 character is never split; the full name is kept for current_thread_name().
// An empty name clears the kept name. Never fails: kernel errors are ignored.
void set_current_thread_name(std::string_view name) noexcept;

// The full name given to this thread, else "main" on the process's main
// thread, else "thread-<tid>".
std::string_view current_thread_name() noexcept;

struct ThreadOptions {
  std::string name;
  std::size_t stack_size = 0;  // bytes; 0 keeps the system default
};

// A joinable pthread. Dropping a Thread that is still joinable detaches it
// rather than terminating the process.
class Thread {
 public:
  // Starts `body` on a new thread whose name is already set when it runs.
  // An exception escaping `body` is logged and swallowed.
  // Fails with the text of pthread_create's error.
  static std::expected<Thread, std::string> start(ThreadOptions options,
                                                  std::move_only_function<void()> body);

  Thread() noexcept = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Called from the thread itself it detaches
  // instead, as joining oneself would never return.
  void join() noexcept;
  void detach() noexcept;

 private:
  explicit Thread(pthread_t handle) noexcept : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace orvex::runtime
