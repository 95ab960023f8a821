// Holds each window's top frame to the application's pages while its frames may show web
// pages (a browser layer of the Recorder tab). WebKit's navigation decision does not say
// which frame navigates, so the decision lets http(s) through and a content filter on
// each window's content manager stops every document load of the top frame that is not
// one of the application's pages: the request is never sent. UI thread only; the
// filter is compiled once per run, in the background, and a window gets it as soon as
// it exists (until then its frames keep to the application's origin).
#include <gio/gio.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "framework/callback_edge.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// Block every top-frame document, then let the application's own pages through.
std::string rules() {
  return fmt::format(R"([
  {{"trigger": {{"url-filter": ".*", "resource-type": ["document"], "load-context": ["top-frame"]}},
    "action": {{"type": "block"}}}},
  {{"trigger": {{"url-filter": "^{}/"}}, "action": {{"type": "ignore-previous-rules"}}}}
])",
                     kOrigin);
}

// The compiled rules' name in the store; compiled again at every start.
constexpr const char* kIdentifier = "orvex-top-frame-v1";

void add_to_window(WebWindow& w, WebKitUserContentFilter* filter) {
  if (w.top_frame_held) return;
  webkit_user_content_manager_add_filter(w.content.get(), filter);
  w.top_frame_held = true;
}

void on_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<HostState>> weak(static_cast<std::weak_ptr<HostState>*>(data));
  at_edge(log::target::gtk_host, "the top frame's filter", [&] {
    GError* error = nullptr;
    WebKitUserContentFilter* made =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
    if (made == nullptr) {
      log::warn(log::target::gtk_host, "no filter for the windows' top frames, so frames keep to the app's pages: {}",
                error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
    auto host = weak->lock();
    if (!host) {
      webkit_user_content_filter_unref(made);
      return;
    }
    host->top_frame_filter.reset(made);
    for (auto& [label, window] : host->windows) add_to_window(*window, made);
  });
}

}  // namespace

void UserContentFilterUnref::operator()(WebKitUserContentFilter* filter) const {
  if (filter) webkit_user_content_filter_unref(filter);
}

void compile_top_frame_filter(HostState& host, const std::filesystem::path& dir) {
  host.filter_store.reset(webkit_user_content_filter_store_new(dir.c_str()));
  const auto text = rules();
  GBytes* source = g_bytes_new(text.data(), text.size());
  webkit_user_content_filter_store_save(host.filter_store.get(), kIdentifier, source, nullptr, on_saved,
                                        new std::weak_ptr<HostState>(host.weak_from_this()));
  g_bytes_unref(source);
}

void hold_top_frame(WebWindow& w) {
  if (w.host->top_frame_filter) add_to_window(w, w.host->top_frame_filter.get());
}

}  // namespace orvex::framework::gtk
