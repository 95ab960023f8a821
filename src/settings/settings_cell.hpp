#pragma once
// A settings value shared between threads behind a reader-writer lock. The lock is held
// only to copy the value out or to replace it, never while the value is used.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvex::settings {

template <class T>
class SettingsCell {
 public:
  explicit SettingsCell(T value = T{}) : value_(std::move(value)) {}
  SettingsCell(const SettingsCell&) = delete;
  SettingsCell& operator=(const SettingsCell&) = delete;

  // A copy taken under the read lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Replaces the whole value under the write lock.
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace orvex::settings
