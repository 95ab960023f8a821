#include "runtime/drain_group.hpp"

#include <algorithm>
#include <utility>

namespace orvex::runtime {

DrainGroup::Guard::Guard(Guard&& other) noexcept
    : group_(std::exchange(other.group_, nullptr)) {}

DrainGroup::Guard& DrainGroup::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    leave();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

DrainGroup::Guard::~Guard() { leave(); }

void DrainGroup::Guard::leave() noexcept {
  if (auto* group = std::exchange(group_, nullptr)) group->leave();
}

std::optional<DrainGroup::Guard> DrainGroup::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++in_flight_;
  return Guard(this);
}

void DrainGroup::leave() noexcept {
  std::lock_guard lock(mutex_);
  // Notify under the lock: once a waiter sees zero it may destroy the group,
  // so nothing here may touch it after the lock is released.
  if (--in_flight_ == 0) drained_.notify_all();
}

bool DrainGroup::close_and_wait(std::chrono::nanoseconds idle_limit, std::chrono::nanoseconds overall_limit) {
  using Clock = std::chrono::steady_clock;
  // How often the waiter looks for progress while the work goes on.
  constexpr auto kLook = std::chrono::milliseconds(100);
  const auto start = Clock::now();
  const auto end = start + std::max(idle_limit, overall_limit);
  auto idle_end = start + idle_limit;
  std::unique_lock lock(mutex_);
  closed_ = true;
  auto seen = progress_.load(std::memory_order_relaxed);
  while (true) {
    const auto until = std::min({idle_end, end, Clock::now() + kLook});
    if (drained_.wait_until(lock, until, [this] { return in_flight_ == 0; })) return true;
    const auto now = Clock::now();
    if (const auto progress = progress_.load(std::memory_order_relaxed); progress != seen) {
      seen = progress;
      idle_end = now + idle_limit;
    }
    if (now >= end || now >= idle_end) return false;
  }
}

std::size_t DrainGroup::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool DrainGroup::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

DrainGroup& clip_writes() {
  // Leaked on purpose: writers may still hold guards while statics are torn down.
  static auto* group = new DrainGroup();
  return *group;
}

std::expected<DrainGroup::Guard, std::string> enter_clip_write() {
  auto guard = clip_writes().enter();
  if (!guard) return std::unexpected(std::string(kClosingText));
  return std::move(*guard);
}

}  // namespace orvex::runtime
