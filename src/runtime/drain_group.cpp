#include "runtime/drain_group.hpp"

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

bool DrainGroup::close_and_wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  return drained_.wait_for(lock, limit, [this] { return in_flight_ == 0; });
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
