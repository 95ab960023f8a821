#pragma once
// The desktop host: each window a GTK window holding a WebKitGTK web view; the UI
// loop is GLib's default main context, which GTK uses. One web context serves every
// window: page storage persists across runs, and pages and local files come from one
// origin of the custom scheme "orvex" (see app_uri.hpp). The bridge reaches the App
// through a script message handler (see bridge_scripts.hpp).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/host.hpp"

namespace orvex::framework::gtk {

struct Options {
  std::filesystem::path data_dir;  // page storage (local storage, databases)
  std::filesystem::path cache_dir;
  std::string test_socket;  // tests only: ORVEX_GTK_TEST_SOCKET (test_hook.cpp)
  bool mock_camera = false;  // tests only: ORVEX_GTK_MOCK_CAMERA=1, WebKit's mock camera
};

// $XDG_DATA_HOME/orvex/webview and $XDG_CACHE_HOME/orvex/webview (with GLib's
// defaults, ~/.local/share and ~/.cache, when unset); ORVEX_GTK_TEST_SOCKET; ORVEX_GTK_MOCK_CAMERA.
Options options_from_env();

// To be called before any other thread starts, as it sets environment variables that
// WebKit's web processes inherit: what lets a page's <video> play local files
// (GStreamer reads orvex://localhost/asset/ addresses with a plugin of ours, which the
// program carries and writes to the user's cache; see media_element.hpp). A warning is
// logged when that fails. Idempotent.
void prepare_environment();

struct HostState;

// UI thread only (attach, the Host calls and the destructor). Reply sinks may answer
// from any thread.
class GtkHost final : public Host {
 public:
  explicit GtkHost(Options options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  std::string_view name() const override { return "gtk"; }
  // Starts GTK (which fails without a display) and makes the web context. The App's
  // loop must run GLib's default main context.
  std::expected<void, std::string> attach(App& app) override;
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> apply(const std::string& label, const WindowRequest& request) override;
  void deliver(const EmittedEvent& event) override;

 private:
  Options options_;
  std::shared_ptr<HostState> state_;
};

}  // namespace orvex::framework::gtk
