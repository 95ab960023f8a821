#pragma once
// What the desktop host keeps, shared by its signal handlers: the App, the one web
// context and the windows by label. UI thread only; reply sinks reach it through a
// weak pointer posted to the UI loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gobject_ptr.hpp"
#include "framework/window.hpp"

namespace orvex::runtime {
class AssetTable;
}

namespace orvex::framework {
class App;
}

namespace orvex::framework::gtk {

struct HostState;

// A page's logical size or position in GTK's whole pixels.
inline int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// The last button press on a window's page: where a drag of the window starts from.
struct Press {
  guint button = 1;
  gdouble x_root = 0, y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
  bool seen = false;
};

struct WebWindow {
  HostState* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;  // a child of window, or of `unseen` until the window is first shown
  GtkWidget* unseen = nullptr;  // an offscreen window the view paints in while its window was never shown
  GObjectPtr<WebKitUserContentManager> content;
  std::uint64_t page = 0;  // counts committed documents: answers go to the page that asked
  bool resizable = true;
  bool transparent = false;  // configured so: its page shows what lies below it
  bool shapeable = false;  // transparent, made where no compositor ran: shaped while none runs (window_shape.cpp)
  std::vector<request::ShapeRect> shape;  // what its page paints, when the page named it
  bool top_frame_held = false;  // the top-frame filter is on its content manager: frames may show web pages
  Press press;
  std::deque<std::chrono::steady_clock::time_point> reloads;  // after its web process ended, the recent ones
  // The page watch (page_watch.cpp): its timer, the question the page has not answered yet and
  // when it was asked, and whether the host is ending the web process for not answering.
  SourcePtr watch;
  GObjectPtr<GCancellable> ping;
  std::chrono::steady_clock::time_point ping_sent;
  bool ending_unanswering = false;
};

struct UserContentFilterUnref {
  void operator()(WebKitUserContentFilter* filter) const;
};

struct HostState : std::enable_shared_from_this<HostState> {
  explicit HostState(App& app) : app(app) {}
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  WebWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  App& app;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentFilterStore> filter_store;
  std::unique_ptr<WebKitUserContentFilter, UserContentFilterUnref> top_frame_filter;  // once compiled
  std::uint64_t next_page = 1;
  std::map<std::string, std::unique_ptr<WebWindow>> windows;
  GObjectPtr<GSocketService> test_hook;  // tests only (test_hook.cpp)
  std::string test_hook_path;
  bool mock_camera = false;  // tests only: WebKit's mock capture devices (media_permission.hpp)
};

// test_hook.cpp: the test-only socket that runs scripts in windows, and the page log.
std::expected<void, std::string> start_test_hook(HostState& host, const std::string& path);
void install_test_log(WebWindow& window);

// web_context.cpp: the persistent context with the "orvex" scheme.
struct ContextDirs {
  std::filesystem::path data, cache;
};
GObjectPtr<WebKitWebContext> make_web_context(HostState& host, const ContextDirs& dirs);

// scheme.cpp: answers orvex:// requests (pages from the App's table, local files, calls
// posted by pages); finishing a request takes the stream.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer host_state);
using Headers = std::vector<std::pair<std::string, std::string>>;
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           GInputStream* stream, gint64 length, const Headers& headers);
void finish_scheme_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                         std::string_view body, Headers headers = {});

// invoke_request.cpp: POST orvex://localhost/invoke/<command>?call=<id>, a page's call
// with byte arguments as a form.
void answer_invoke_request(HostState& host, WebKitURISchemeRequest* request, const std::string& command);

// top_frame_filter.cpp: the content filter that keeps every window's top frame on the
// application's pages, compiled into `dir` in the background; a window gets it at once
// when it is ready (hold_top_frame), else when it becomes ready.
void compile_top_frame_filter(HostState& host, const std::filesystem::path& dir);
void hold_top_frame(WebWindow& window);

// web_window.cpp: a GTK window with its web view, loading the configured page.
// app_icon.cpp: the embedded application mark as every window's icon.
void set_default_icon(const runtime::AssetTable& assets);

std::unique_ptr<WebWindow> build_web_window(HostState& host, const WindowConfig& config);
// Disconnects the window's handlers and destroys its widgets in a later turn.
void release_web_window(std::unique_ptr<WebWindow> window);
// The same at once (the host going away).
void destroy_web_window_now(std::unique_ptr<WebWindow> window);

// Moves a view that painted offscreen into its window, ready for the window to map.
void bring_view_to_window(WebWindow& window);

// window_requests.cpp
void apply_request(WebWindow& window, const WindowRequest& request);

// window_shape.cpp: a transparent window's shape where no compositor draws transparency.
void follow_window_shape(WebWindow& window);
void stop_following_shape(WebWindow& window);
void set_window_shape(WebWindow& window, std::vector<request::ShapeRect> shape);
// The region `shape` covers of a window of `width` x `height` pixels: each box clipped to
// the window, its corners' radius to kMaxShapeRadius. The caller destroys it.
inline constexpr int kMaxShapeRadius = 64;
cairo_region_t* shape_region(const std::vector<request::ShapeRect>& shape, int width, int height);

// window_state.cpp: tells the App what the user or the window manager changed
// (maximised, minimised, focus, size).
void connect_state_reports(WebWindow& window);

// page_watch.cpp: ends the web process of a page that stopped answering, so that its window
// loads it again as after a crash (web_window.cpp).
void watch_page(WebWindow& window);
void stop_watching_page(WebWindow& window);

// page_channel.cpp: the bridge's messages and the answers and events back.
void connect_page_channel(WebWindow& window);
void send_to_page(WebWindow& window, const std::string& script);

}  // namespace orvex::framework::gtk
