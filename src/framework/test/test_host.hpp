#pragma once
// A host for in-process tests: records every window call and delivered event, and
// fails the calls a test asks it to fail.
#include <map>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/host.hpp"

namespace orvex::framework::test {

class TestHost : public Host {
 public:
  std::string_view name() const override { return "test"; }
  std::expected<void, std::string> attach(App& app) override;
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> apply(const std::string& label, const WindowRequest& request) override;
  std::expected<void, std::string> check_query(const std::string& label) override;
  void deliver(const EmittedEvent& event) override;
  void exiting(int code) override { exit_codes.push_back(code); }

  // Makes the next call named `call` ("create", "query" or a request name such as
  // "show" or "destroy") on `label` fail with `error`.
  void fail_next(const std::string& call, const std::string& label, std::string error = "injected failure");

  // "create main", "show main", "destroy overlay", "query main"... in call order.
  std::vector<std::string> calls;
  std::vector<EmittedEvent> delivered;
  std::vector<int> exit_codes;
  bool attached = false;

 private:
  std::expected<void, std::string> take_failure(const std::string& call, const std::string& label);
  std::map<std::string, std::string> failures_;  // "call label" -> error
};

}  // namespace orvex::framework::test
