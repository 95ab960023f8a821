/*
 * Ties the App to the local web server and keeps the run file in step with the open windows.
 * Attaching builds a Server from a fresh token and a checked label, and stores it in server_ only
 * once it listens, so a null server_ means "not attached" to the rest of the class. Window calls
 * change the map of labels to urls and rewrite the run file from it. Work put off to a later loop
 * turn holds the server weakly and does nothing once the host has dropped it. At exit, exiting()
 * must come before finish(), which runs the loop that the goodbye to the pages needs.
 */
#include "framework/http/http_host.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/listener.hpp"
#include "framework/http/run_file.hpp"
#include "framework/http/server.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// libsoup attaches its sources to the thread-default context: it must be the loop's.
bool on_loop_context(App& app) {
  // GLib returns null here when the thread uses the global default context, so null has to be
  // mapped to that context before comparing.
  GMainContext* current = g_main_context_get_thread_default();
  if (!current) current = g_main_context_default();
  return current == app.loop().context();
}

}  // namespace

HttpHost::HttpHost(Options options) : options_(std::move(options)) {}

HttpHost::~HttpHost() {
  // The file goes before the server, so it does not outlive the port and token it names.
  remove_run_file();
  server_.reset();
}

std::expected<void, std::string> HttpHost::attach(App& app) {
  if (server_) return std::unexpected("the http host is attached already");
  if (!on_loop_context(app)) return std::unexpected("the http host must be attached on the UI thread");
  auto token = make_token();
  if (!token) return std::unexpected(token.error());
  auto label = options_.host_label.empty() ? make_label() : std::expected<std::string, std::string>(options_.host_label);
  if (!label) return std::unexpected(label.error());
  if (!valid_label(*label)) return std::unexpected("the host's label is not 32 hex digits");
  raise_descriptor_limit();
  auto server = std::make_shared<Server>(app, std::move(*token), host_name(*label));
  server->test_endpoints = options_.test_endpoints;
  server->log_invocations = options_.invocation_log;
  server->run_file = options_.run_file.string();
  if (auto listening = server->listen(options_.port, options_.busy_port_wait); !listening) return listening;
  // Set before the run file is written: run_file_text() reads port, token and origin through
  // server_. With a configured port of 0 and server_ still null, the file would say port 0 with an
  // empty token.
  server_ = std::move(server);
  log::info(log::target::http_host, "serving the windows on {}", server_->origin());
  if (options_.run_file.empty()) return {};
  if (auto written = write_private_file(options_.run_file, run_file_text()); !written) {
    // Back to the unattached state, so attach() can be tried again; run_file_written_ is still
    // false, so no removal is tried.
    server_.reset();
    return std::unexpected("cannot write the run file: " + written.error());
  }
  run_file_written_ = true;
  log::info(log::target::http_host, "run file {}", options_.run_file.string());
  return {};
}

std::expected<void, std::string> HttpHost::create_window(const WindowConfig& config) {
  if (!server_) return std::unexpected("the http host is not attached");
  // A label used twice keeps one entry, the newer url. A run file that cannot be updated is only
  // logged, and the window still counts as created.
  windows_[config.label] = window_url(config.label);
  write_run_file();
  return {};
}

std::expected<void, std::string> HttpHost::apply(const std::string& label, const WindowRequest& request) {
  if (!server_) return std::unexpected("the http host is not attached");
  if (std::holds_alternative<request::Destroy>(request)) {
    windows_.erase(label);
    write_run_file();
    // The App tells its handlers of the destruction in its next turn (they may end the
    // application); the pages are handed over in the turn after that.
    std::weak_ptr<Server> weak = server_;
    // The label is captured by copy, since the caller's reference may be gone when the tasks run.
    server_->app.loop().post([weak, label] {
      if (auto server = weak.lock())
        server->app.loop().post([weak, label] {
          if (auto again = weak.lock()) hand_over_sockets(*again, label);
        });
    });
  }
  return {};  // nothing else to render: the App keeps the state
}

void HttpHost::deliver(const EmittedEvent& event) {
  if (!server_) return;
  if (server_->app.loop().is_ui_thread()) return send_event(*server_, event);
  std::weak_ptr<Server> weak = server_;
  // The event is copied into the task for the same reason: deliver() returns before it is sent.
  server_->app.loop().post([weak, event] {
    if (auto server = weak.lock()) send_event(*server, event);
  });
}

void HttpHost::exiting(int) {
  remove_run_file();
  if (!server_) return;
  // No page is handed over from now on. The pages learn of the end two turns later, while
  // finish() runs the loop: answers given in this turn reach them first.
  server_->ending = true;
  std::weak_ptr<Server> weak = server_;
  server_->app.loop().post([weak] {
    if (auto server = weak.lock())
      server->app.loop().post([weak] {
        if (auto again = weak.lock()) end_sockets(*again);
      });
  });
}

void HttpHost::finish(std::chrono::milliseconds limit) {
  if (server_) flush_answers(*server_, limit);
}

std::uint16_t HttpHost::port() const { return server_ ? server_->port : options_.port; }

const std::string& HttpHost::token() const {
  // Gives the returned reference something lasting to point at while there is no server.
  static const std::string none;
  return server_ ? server_->token : none;
}

std::string HttpHost::origin() const { return server_ ? server_->origin() : std::string(); }

std::string HttpHost::window_url(const std::string& label) const {
  return server_ ? page_url(*server_, label) : std::string();
}

std::string HttpHost::run_file_text() const {
  // Starts as an object so that no windows is written as {} and not as null.
  nlohmann::json windows = nlohmann::json::object();
  for (const auto& [label, url] : windows_) windows[label] = url;
  nlohmann::json file = {{"pid", getpid()},           {"port", port()},       {"token", token()},
                         {"origin", origin()},        {"windows", windows},
                         {"control_socket", options_.control_socket ? nlohmann::json(*options_.control_socket)
                                                                    : nlohmann::json(nullptr)}};
  return dump_json(file);
}

void HttpHost::write_run_file() {
  if (!run_file_written_) return;  // none wanted, or removed at exit
  if (auto written = write_private_file(options_.run_file, run_file_text()); !written)
    log::warn(log::target::http_host, "cannot update the run file: {}", written.error());
}

void HttpHost::remove_run_file() {
  if (!run_file_written_) return;
  // Cleared first: a window change during exit then cannot write the file again, and the
  // destructor's second call does nothing.
  run_file_written_ = false;
  std::error_code ignored;
  // The overload with an error code reports a failure without throwing, which matters because the
  // destructor comes through here.
  std::filesystem::remove(options_.run_file, ignored);
}

}  // namespace orvex::framework::http
