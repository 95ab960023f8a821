#pragma once
// Work in flight that the process waits for before it exits, such as a clip
// being written: each such job holds a Guard; at exit the group stops
// admitting new work and waits for the guards to go, for as long as the work
// reports progress, within an overall limit. Any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::runtime {

class DrainGroup {
 public:
  // Marks one job in flight until the guard is destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class DrainGroup;
    explicit Guard(DrainGroup* group) noexcept : group_(group) {}
    void leave() noexcept;

    DrainGroup* group_ = nullptr;
  };

  DrainGroup() = default;
  DrainGroup(const DrainGroup&) = delete;
  DrainGroup& operator=(const DrainGroup&) = delete;

  // A guard for new work, or nullopt once the group is closed.
  std::optional<Guard> enter();
  // Stops admitting work and waits until nothing is in flight, or no progress
  // was noted for `idle_limit`, or `overall_limit` passed (at least the idle
  // limit). True when everything drained.
  bool close_and_wait(std::chrono::nanoseconds idle_limit, std::chrono::nanoseconds overall_limit);
  bool close_and_wait(std::chrono::nanoseconds limit) { return close_and_wait(limit, limit); }
  // Work in flight moved on (a write call went through). Never blocks.
  void note_progress() noexcept { progress_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t in_flight() const;
  bool closed() const;

 private:
  void leave() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> progress_{0};
};

// The process-wide group for clip writes. Never destroyed.
DrainGroup& clip_writes();

// What a write that makes a user's file answers once exit has begun.
inline constexpr std::string_view kClosingText = "Orvex is closing; the file was not written";

// Enters the clip-write group for a write that makes a user's file (a clip, a recording, a
// trimmed or rendered export), so exit waits for it: hold the guard until the file is whole
// or the write has failed. Once exit has begun: kClosingText, and nothing is to be written.
std::expected<DrainGroup::Guard, std::string> enter_clip_write();

}  // namespace orvex::runtime
