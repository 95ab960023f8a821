/*
 * Keeps a queue of failure codes for each call name, all behind one mutex. Injecting appends an
 * entry with a repeat count, and taking uses up one repeat of the oldest entry. A name whose queue
 * runs dry leaves the map, so a name found there has an entry to take.
 */
#include "platform/sim/faults.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace orvex::platform::sim {
namespace {

struct Pending {
  std::int32_t code;
  int times;
};

struct Registry {
  std::mutex mutex;
  // Failures of one call are consumed in the order they were injected.
  std::map<std::string, std::deque<Pending>, std::less<>> by_call;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: stand-ins may run during exit
  return *r;
}

}  // namespace

void inject_failure(std::string call, std::int32_t code, int times) {
  if (times <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_call[std::move(call)].push_back({code, times});
}

std::optional<std::int32_t> take_failure(std::string_view call) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_call.find(call);
  if (it == r.by_call.end()) return std::nullopt;
  auto& queue = it->second;
  std::int32_t code = queue.front().code;
  // With {5, 2} and then {7, 1} queued, three takes give 5, 5 and 7, and a fourth gives none.
  if (--queue.front().times == 0) queue.pop_front();
  if (queue.empty()) r.by_call.erase(it);
  return code;
}

int pending_failures(std::string_view call) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_call.find(call);
  if (it == r.by_call.end()) return 0;
  int n = 0;
  for (const auto& p : it->second) n += p.times;
  return n;
}

void clear_failures() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_call.clear();
}

}  // namespace orvex::platform::sim
