#include "framework/gtk/gtk_host.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/glib_log.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/bridge_scripts.hpp"
#include "framework/gtk/display_loss.hpp"
#include "framework/gtk/host_state.hpp"
#include "framework/gtk/media_element.hpp"
#include "runtime/content_cache.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

std::filesystem::path webview_dir(const char* base) { return std::filesystem::path(base) / "orvex" / "webview"; }

// Adds `item` to a list held in an environment variable, unless it is there already.
void add_to_env_list(const char* name, const std::string& item, char separator) {
  const char* current = std::getenv(name);
  std::string value = current ? current : "";
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto end = rest.find(separator);
    if (rest.substr(0, end) == item) return;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  value = value.empty() ? item : item + separator + value;
  setenv(name, value.c_str(), 1);
}

// Whether the machine has a GPU the web processes could draw with (a DRM render node).
bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

Options options_from_env() {
  const char* test_socket = std::getenv("ORVEX_GTK_TEST_SOCKET");
  const char* mock_camera = std::getenv("ORVEX_GTK_MOCK_CAMERA");
  return Options{webview_dir(g_get_user_data_dir()), webview_dir(g_get_user_cache_dir()),
                 test_socket ? test_socket : "", mock_camera != nullptr && std::string_view(mock_camera) == "1"};
}

void prepare_environment() {
  // WebKit's web processes inherit the environment. Their media player hands GStreamer
  // only the URI schemes WebKit allows, and GStreamer needs an element that reads
  // "orvex" addresses: ours, which the program carries and writes to the user's cache.
  add_to_env_list("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", std::string(kScheme), ',');
  auto folder = place_media_element(runtime::content_cache_root());
  if (!folder) {
    log::warn(log::target::gtk_host, "no media element for the pages, so their videos will not play: {}",
              folder.error());
  } else {
    add_to_env_list("GST_PLUGIN_PATH", folder->string(), ':');
  }
  // WEBKIT_DISABLE_DMABUF_RENDERER is left alone: WebKitGTK 2.50 falls back to shared
  // memory by itself where there is no GPU (Xvfb), and pages render there.
  // Without a GPU, WebKit would still draw through OpenGL on Mesa's software rasteriser,
  // which takes seconds for a page's first frame on a busy machine (the update splash
  // would hand over before it was ever seen). Skia's own CPU drawing is many times faster
  // there. A user's own choice of the variable stays.
  if (!has_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

GtkHost::GtkHost(Options options) : options_(std::move(options)) {}

GtkHost::~GtkHost() = default;

std::expected<void, std::string> GtkHost::attach(App& app) {
  if (state_) return std::unexpected("the desktop host is attached already");
  if (app.loop().context() != g_main_context_default())
    return std::unexpected("the desktop host needs the UI loop on GLib's default main context");
  route_glib_logs();
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  end_in_order_when_the_display_goes(app);
  set_default_icon(app.context().assets);
  auto state = std::make_shared<HostState>(app);
  state->mock_camera = options_.mock_camera;
  state->context = make_web_context(*state, ContextDirs{options_.data_dir, options_.cache_dir});
  compile_top_frame_filter(*state, options_.cache_dir / "content-filters");
  if (!options_.test_socket.empty()) {
    if (auto hook = start_test_hook(*state, options_.test_socket); !hook)
      log::warn(log::target::gtk_host, "no test hook at {}: {}", options_.test_socket, hook.error());
  }
  state_ = std::move(state);
  return {};
}

std::expected<void, std::string> GtkHost::create_window(const WindowConfig& config) {
  if (!state_) return std::unexpected("the desktop host is not attached");
  if (state_->find(config.label))
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  state_->windows.emplace(config.label, build_web_window(*state_, config));
  return {};
}

std::expected<void, std::string> GtkHost::apply(const std::string& label, const WindowRequest& request) {
  if (!state_) return std::unexpected("the desktop host is not attached");
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::unexpected(fmt::format("window `{}` not found", label));
  if (std::holds_alternative<request::Destroy>(request)) {
    auto window = std::move(it->second);
    state_->windows.erase(it);
    release_web_window(std::move(window));
    return {};
  }
  apply_request(*it->second, request);
  return {};
}

void GtkHost::deliver(const EmittedEvent& event) {
  if (!state_) return;
  const auto script = receive_message_script(event_message(event));
  for (auto& [label, window] : state_->windows) {
    if (event.target && *event.target != label) continue;
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri != nullptr && is_app_page(uri)) send_to_page(*window, script);
  }
}

HostState::~HostState() {
  stop_watching_the_display(app);
  if (test_hook) {
    g_socket_service_stop(test_hook.get());
    g_socket_listener_close(G_SOCKET_LISTENER(test_hook.get()));
    ::unlink(test_hook_path.c_str());
  }
  for (auto& [label, window] : windows) destroy_web_window_now(std::move(window));
  windows.clear();
}

}  // namespace orvex::framework::gtk
