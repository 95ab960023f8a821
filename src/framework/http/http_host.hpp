#pragma once
// The http host: the windows' pages are served by a local web server on 127.0.0.1,
// under the name <label>.orvex.localhost (the label kept per installation), that a
// browser opens. Every request carries the per-run token (cookie, header, or the ?token=
// of a page load) and a Host of our own; pages talk to the App over a WebSocket per page,
// tools over POST /invoke and, when tests ask for them, the /test endpoints.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/host.hpp"

namespace orvex::framework::http {

inline constexpr std::uint16_t kDefaultPort = 47131;

struct Options {
  std::uint16_t port = kDefaultPort;  // 0: an ephemeral port (tests)
  std::filesystem::path run_file;  // empty: none written
  std::optional<std::string> control_socket;  // written into the run file (null when none)
  // The label of the host's name, <label>.orvex.localhost (valid_label); empty: a fresh
  // random one for this run only.
  std::string host_label;
  // GET /test/windows, GET /test/events and POST /test/windows/<label>/close (tests).
  bool test_endpoints = false;
  bool invocation_log = false;  // GET /test/invocations lists every command call (tests)
  // How long a port in use is tried again: the copy an update replaced may still hold it.
  std::chrono::milliseconds busy_port_wait{0};
};

// ORVEX_HTTP_PORT (a number, 0 allowed; invalid: the default, with a warning) and
// ORVEX_RUN_FILE (default: $XDG_RUNTIME_DIR/orvex/http-<pid>.json, else
// $HOME/.cache/orvex/http-<pid>.json); the installation's label (host_label.hpp; when
// it cannot be kept, a warning and a label for this run); ORVEX_TEST_ENDPOINTS=1 serves
// the test endpoints, ORVEX_INVOCATION_LOG=1 keeps the invocation log.
Options options_from_env();

struct Server;

// Lives on the UI thread: attach, the Host calls and the destructor run there (or
// after the loop has stopped). Reply sinks may answer from any thread.
class HttpHost final : public Host {
 public:
  explicit HttpHost(Options options);
  ~HttpHost() override;
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  std::string_view name() const override { return "http"; }
  std::expected<void, std::string> attach(App& app) override;
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> apply(const std::string& label, const WindowRequest& request) override;
  void deliver(const EmittedEvent& event) override;
  void exiting(int code) override;
  void finish(std::chrono::milliseconds limit) override;

  // The bound port once attached (the configured one before).
  std::uint16_t port() const;
  // Empty until attached. Never log it.
  const std::string& token() const;
  std::string origin() const;  // "http://<label>.orvex.localhost:<port>" once attached
  // The page of a window with ?token=, for opening it in a browser.
  std::string window_url(const std::string& label) const;
  const std::filesystem::path& run_file() const { return options_.run_file; }

 private:
  std::string run_file_text() const;
  void write_run_file();
  void remove_run_file();

  Options options_;
  std::shared_ptr<Server> server_;
  std::map<std::string, std::string> windows_;  // label -> url, for the run file
  bool run_file_written_ = false;
};

}  // namespace orvex::framework::http
