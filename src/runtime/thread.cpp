#include "runtime/thread.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "runtime/exception_text.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::runtime {
namespace {

// Longest name the kernel keeps, without the terminating NUL.
constexpr std::size_t kernel_name_max = 15;

thread_local std::string full_name_;
thread_local std::string fallback_name_;

// The longest prefix of `name` that fits the kernel limit and ends on a
// UTF-8 character boundary.
std::string_view kernel_name(std::string_view name) {
  if (name.size() <= kernel_name_max) return name;
  std::size_t n = kernel_name_max;
  // name[n] is the first byte left out; if it continues a character, that
  // character began inside the kept part and must go too.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

std::string error_text(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

// Rounds a requested stack size up to something pthread accepts.
std::size_t usable_stack_size(std::size_t requested) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
  return (size + page - 1) / page * page;
}

struct StartArgs {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_entry(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  set_current_thread_name(args->name);
  try {
    args->body();
  } catch (...) {
    log::error(log::target::runtime, "thread '{}' ended with an exception: {}", args->name,
               detail::exception_text(std::current_exception()));
  }
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  // The main thread's kernel name is the process's name (ps, top, pgrep): it keeps
  // the executable's name, and only the log name changes.
  if (gettid() != getpid()) {
    char buffer[kernel_name_max + 1] = {};
    const std::string_view cut = kernel_name(name);
    std::memcpy(buffer, cut.data(), cut.size());
    (void)pthread_setname_np(pthread_self(), buffer);
  }
  try {
    full_name_.assign(name);
  } catch (...) {
    full_name_.clear();
  }
}

std::string_view current_thread_name() noexcept {
  if (!full_name_.empty()) return full_name_;
  if (gettid() == getpid()) return "main";
  if (fallback_name_.empty()) {
    try {
      fallback_name_ = "thread-" + std::to_string(gettid());
    } catch (...) {
      return "thread";
    }
  }
  return fallback_name_;
}

std::expected<Thread, std::string> Thread::start(ThreadOptions options,
                                                 std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(error_text(rc));
  if (options.stack_size > 0) {
    int rc = pthread_attr_setstacksize(&attr, usable_stack_size(options.stack_size));
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(error_text(rc));
    }
  }
  auto args = std::make_unique<StartArgs>(std::move(options.name), std::move(body));
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, &thread_entry, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_text(rc));
  args.release();  // now owned by the new thread
  return Thread(handle);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { detach(); }

void Thread::join() noexcept {
  if (!joinable_) return;
  if (pthread_equal(handle_, pthread_self())) {
    detach();
    return;
  }
  (void)pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() noexcept {
  if (!joinable_) return;
  (void)pthread_detach(handle_);
  joinable_ = false;
}

}  // namespace orvex::runtime
