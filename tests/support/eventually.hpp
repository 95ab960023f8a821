#pragma once
// A bounded poll for tests: asks a condition again and again (sleeping in between) until it
// holds or the time is up. Runs on the calling thread; the condition does its own locking.
#include <chrono>
#include <thread>

namespace orvex::test {

// True as soon as `done` holds; false once `limit` has passed without it (asked once more
// after the last sleep, so a wait that ends on time still sees a late change). The result
// is the test's premise: check it.
template <class F>
[[nodiscard]] bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orvex::test
