/*
 * Logs the window calls made on it and lets them succeed unless a test planned a failure;
 * create_window, apply and check_query all go through take_failure for both.
 */
#include "framework/test/test_host.hpp"

namespace orvex::framework::test {

std::expected<void, std::string> TestHost::attach(App&) {
  attached = true;
  return {};
}

void TestHost::fail_next(const std::string& call, const std::string& label, std::string error) {
  // Planning the same call and label twice before it happens keeps just the later error.
  failures_[call + " " + label] = std::move(error);
}

std::expected<void, std::string> TestHost::take_failure(const std::string& call, const std::string& label) {
  const std::string key = call + " " + label;
  // Recorded before the lookup, so failed attempts appear in calls too.
  calls.push_back(key);
  auto it = failures_.find(key);
  if (it == failures_.end()) return {};
  std::string error = std::move(it->second);
  // One plan fails one call; the next like it succeeds.
  failures_.erase(it);
  return std::unexpected(std::move(error));
}

std::expected<void, std::string> TestHost::create_window(const WindowConfig& config) {
  return take_failure("create", config.label);
}

std::expected<void, std::string> TestHost::apply(const std::string& label, const WindowRequest& request) {
  return take_failure(std::string(request_name(request)), label);
}

std::expected<void, std::string> TestHost::check_query(const std::string& label) {
  return take_failure("query", label);
}

void TestHost::deliver(const EmittedEvent& event) { delivered.push_back(event); }

}  // namespace orvex::framework::test
