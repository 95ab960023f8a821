// The host's options from the environment.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "framework/http/host_label.hpp"
#include "framework/http/http_host.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

std::uint16_t port_from_env() {
  auto text = runtime::env_text("ORVEX_HTTP_PORT");
  if (text.empty()) return kDefaultPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number that fits 16 bits: "80x" stops early and "70000" overflows, so
  // both fall back to the default, while "0" is accepted.
  if (ec == std::errc{} && end == text.data() + text.size()) return port;
  log::warn(log::target::http_host, "ORVEX_HTTP_PORT='{}' is not a port; using {}", text, kDefaultPort);
  return kDefaultPort;
}

// An explicit ORVEX_RUN_FILE is taken as the complete file path; the other two variables only name
// a base directory. With none of them set the path is empty, which callers must expect.
std::filesystem::path run_file_from_env() {
  if (auto path = runtime::env_text("ORVEX_RUN_FILE"); !path.empty()) return std::filesystem::path(path);
  // The process id keeps hosts running at the same time from sharing one file.
  auto name = fmt::format("http-{}.json", getpid());
  if (auto runtime = runtime::env_text("XDG_RUNTIME_DIR"); !runtime.empty()) return std::filesystem::path(runtime) / "orvex" / name;
  if (auto home = runtime::env_text("HOME"); !home.empty()) return std::filesystem::path(home) / ".cache" / "orvex" / name;
  return {};
}

// The installation's label; empty (a label for this run) when it cannot be kept.
std::string label_from_env() {
  auto file = host_label_file_from_env();
  if (file.empty()) {
    log::warn(log::target::http_host, "neither XDG_DATA_HOME nor HOME is set: the pages' address changes every run");
    return {};
  }
  auto label = installation_label(file);
  if (label) return *label;
  log::warn(log::target::http_host, "cannot keep the pages' address ({}): it changes every run", label.error());
  return {};
}

}  // namespace

// No setting makes this fail: a bad port or a label that cannot be kept is logged and replaced by
// a fallback. The two switches turn on only for exactly "1", so "true" or "yes" leaves them off.
Options options_from_env() {
  Options options;
  options.port = port_from_env();
  options.run_file = run_file_from_env();
  options.host_label = label_from_env();
  options.test_endpoints = runtime::env_text("ORVEX_TEST_ENDPOINTS") == "1";
  options.invocation_log = runtime::env_text("ORVEX_INVOCATION_LOG") == "1";
  return options;
}

}  // namespace orvex::framework::http
