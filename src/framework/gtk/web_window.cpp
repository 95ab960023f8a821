// A window of the desktop host: a GTK window holding one web view, configured from the
// window table, loading its page from the application's origin.
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/callback_edge.hpp"
#include "framework/gtk/host_state.hpp"
#include "framework/gtk/media_permission.hpp"
#include "framework/gtk/page_features.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

void set_size_limits(GtkWindow* window, const WindowConfig& c) {
  GdkGeometry geometry{};
  int hints = 0;
  if (c.min_width || c.min_height) {
    geometry.min_width = pixels(c.min_width.value_or(0));
    geometry.min_height = pixels(c.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geometry.max_width = pixels(c.max_width.value_or(G_MAXSHORT));
    geometry.max_height = pixels(c.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void make_transparent(GtkWidget* window) {
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual == nullptr) {
    log::warn(log::target::gtk_host, "the screen has no visual with an alpha channel; the window stays opaque");
    return;
  }
  gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
}

void configure_window(GtkWidget* widget, const WindowConfig& c) {
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, pixels(c.width), pixels(c.height));
  set_size_limits(window, c);
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_deletable(window, c.closable);
  gtk_window_set_keep_above(window, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_focus_on_map(window, c.focus);
  // A window shown above the others that never takes the focus and has no task-bar entry
  // (the in-game overlay) is never activated, not even by a click: the game keeps the keys.
  gtk_window_set_accept_focus(window, c.focus || !c.always_on_top || !c.skip_taskbar);
  if (c.x && c.y) {
    gtk_window_move(window, pixels(*c.x), pixels(*c.y));
  } else if (c.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (c.transparent) make_transparent(widget);
  if (c.content_protected)
    log::debug(log::target::gtk_host, "window `{}`: content protection is not available on this desktop", c.label);
}

// An opaque window shows its configured colour from the moment it maps, before the page
// has painted (GTK's theme would show its own grey until then).
void paint_window_background(GtkWidget* window, const WindowConfig& c) {
  if (c.transparent || !c.background_color) return;
  const auto& b = *c.background_color;
  const auto css = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); background-image: none; }}", b.r,
                               b.g, b.b, b.a / 255.0);
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr)) return;
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_background(WebKitWebView* view, const WindowConfig& c) {
  GdkRGBA colour{1, 1, 1, 1};
  if (c.transparent) {
    colour = GdkRGBA{0, 0, 0, 0};
  } else if (c.background_color) {
    const auto& b = *c.background_color;
    colour = GdkRGBA{b.r / 255.0, b.g / 255.0, b.b / 255.0, b.a / 255.0};
  } else {
    return;  // WebKit's own white
  }
  webkit_web_view_set_background_color(view, &colour);
}

// A user closing the window: the App decides (close requested, then destroyed) and
// destroys it through the host; GTK must not destroy it behind the App's back.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a user's close", [&] { w.host->app.user_close(w.label); });
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  w.press = Press{event->button, event->x_root, event->y_root, event->time, true};
  return FALSE;  // the page gets the press too
}

void log_refusal(const WebWindow& w, std::string_view what, const char* uri) {
  log::warn(log::target::gtk_host, "window `{}`: refused {} {}", w.label, what, uri ? uri : "(none)");
}

void refuse(WebKitPolicyDecision* decision, const WebWindow& w, std::string_view what, const char* uri) {
  log_refusal(w, what, uri);
  webkit_policy_decision_ignore(decision);
}

const char* navigation_uri(WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

bool user_link_to_web(WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri && is_web_uri(uri) && webkit_navigation_action_is_user_gesture(action);
}

// Frames load the application's origin and what its pages make themselves; once the
// window's top frame is held to the application's pages (top_frame_filter.cpp), frames
// may also show web pages. The top frame shows only the application's pages: the filter
// stops any other document before its request is sent, and the response check below
// refuses whatever got past it. No page opens windows (the application makes them): a
// link the user followed to a web page opens in the system browser instead.
gboolean decide_policy(WebWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const char* uri = navigation_uri(decision);
    refuse(decision, w, "a new window for", uri);
    if (user_link_to_web(decision)) w.host->app.open_external(uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = navigation_uri(decision);
    if (uri && (may_start_navigation(uri) || (w.top_frame_held && is_web_uri(uri)))) return FALSE;
    refuse(decision, w, "the navigation to", uri);
    return TRUE;
  }
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
  if (uri && may_show_in_main_frame(uri)) return FALSE;
  refuse(decision, w, "showing in the window", uri);
  return TRUE;
}

// A decision left open would be taken as "use" by WebKit: a failure refuses.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  return at_edge(log::target::gtk_host, "a navigation decision", [&] { return decide_policy(w, decision, type); },
                 [&] {
                   webkit_policy_decision_ignore(decision);
                   return TRUE;
                 });
}

// A page's window.open: no window is made for it (the application makes its windows).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a page's new window", [&] {
    log_refusal(w, "a new window for", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  });
  return nullptr;
}

// A top-frame load that failed and is not one of the application's pages was stopped by
// the top-frame filter (or failed on its way): handled here, so WebKit shows no error page
// and the application's page stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  return at_edge(
      log::target::gtk_host, "a failed load",
      [&]() -> gboolean {
        if (failing_uri == nullptr || is_app_page(failing_uri)) return FALSE;
        log::warn(log::target::gtk_host, "window `{}`: kept the page; stopped showing {} ({})", w.label, failing_uri,
                  error ? error->message : "no reason given");
        return TRUE;
      },
      [] { return TRUE; });
}

// A page whose web process crashed, ran out of memory or stopped answering (ended by the
// page watch) is loaded again in a fresh one, so the window doesn't stay blank or frozen. The
// address it is loaded at says why (with_end_reason): the main page then holds back its
// browser sources, whose web pages run in its own web process and may be what ended it. A
// page that keeps ending is left after a few tries, counted over a span in which several
// hangs fit (the page watch takes 30 s to see one).
constexpr std::size_t kReloadsPerSpan = 3;
constexpr auto kReloadSpan = std::chrono::minutes(10);

struct EndReason {
  const char* logged;  // in the log line
  const char* word;  // in the page's address
};

EndReason end_reason(WebKitWebProcessTerminationReason reason, bool unanswering) {
  if (unanswering) return {"stopped answering", "unanswering"};
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) return {"crashed", "crashed"};
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return {"out of memory", "memory"};
  return {"ended by the host", ""};
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a web process's end", [&] {
    const bool unanswering =
        std::exchange(w.ending_unanswering, false) && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    const auto why = end_reason(reason, unanswering);
    log::error(log::target::gtk_host, "window `{}`: the page's web process ended ({})", w.label, why.logged);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && !unanswering) return;
    const auto now = std::chrono::steady_clock::now();
    while (!w.reloads.empty() && now - w.reloads.front() > kReloadSpan) w.reloads.pop_front();
    if (w.reloads.size() >= kReloadsPerSpan) {
      log::error(log::target::gtk_host, "window `{}`: its page ended {} times in {} minutes; not loading it again",
                 w.label, w.reloads.size() + 1, std::chrono::duration_cast<std::chrono::minutes>(kReloadSpan).count());
      return;
    }
    w.reloads.push_back(now);
    log::warn(log::target::gtk_host, "window `{}`: loading its page again", w.label);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_app_page(uri)) return webkit_web_view_reload(view);
    webkit_web_view_load_uri(view, with_end_reason(uri, why.word).c_str());
  });
}

void connect_window_signals(WebWindow& w) {
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  connect_state_reports(w);
}

// WebKit lays out and paints a page only while its view is mapped, and a hidden window's
// view is not: an opaque window created hidden ("main" behind the update splash) holds
// its view in an offscreen window meanwhile, so its page boots and paints there and the
// window shows the page as soon as it maps instead of starting to paint then. Once the
// loaded page has drawn there, the offscreen window is hidden too: a page that stays
// hidden (behind the installer) is hidden to itself again and stops its polling.
gboolean on_unseen_drawn(GtkWidget* unseen, GdkEvent*, gpointer) {
  gtk_widget_hide(unseen);
  return FALSE;
}

void on_unseen_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w.unseen == nullptr) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_unseen_load_changed), data);
  g_signal_connect(w.unseen, "damage-event", G_CALLBACK(on_unseen_drawn), nullptr);
}

void hold_view_offscreen(WebWindow& w, const WindowConfig& c) {
  w.unseen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(w.unseen), pixels(c.width), pixels(c.height));
  gtk_container_add(GTK_CONTAINER(w.unseen), GTK_WIDGET(w.view));
  gtk_widget_show(w.unseen);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_unseen_load_changed), &w);
}

void disconnect(WebWindow& w) {
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.content.get(), &w);
  stop_following_shape(w);
  stop_watching_page(w);
}

// The idle source holds its own reference to the widget until it has run.
void destroy_later(GtkWidget* widget) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(widget), g_object_unref);
}

}  // namespace

std::unique_ptr<WebWindow> build_web_window(HostState& host, const WindowConfig& config) {
  auto w = std::make_unique<WebWindow>();
  w->host = &host;
  w->label = config.label;
  w->resizable = config.resizable;
  w->transparent = config.transparent;
  w->content.reset(webkit_user_content_manager_new());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.context.get(),
                                        "user-content-manager", w->content.get(), nullptr));
  set_background(w->view, config);
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  configure_window(w->window, config);
  paint_window_background(w->window, config);
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!config.visible && !config.transparent) {
    hold_view_offscreen(*w, config);
  } else {
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  }
  connect_window_signals(*w);
  follow_window_shape(*w);
  watch_page(*w);
  connect_page_channel(*w);
  hold_top_frame(*w);
  connect_media_permission(*w, host.mock_camera);
  enable_page_features(w->view);
  if (host.test_hook) install_test_log(*w);
  webkit_web_view_load_uri(w->view, page_uri(config.page).c_str());
  if (config.visible) gtk_widget_show(w->window);
  return w;
}

void bring_view_to_window(WebWindow& w) {
  if (w.unseen == nullptr) return;
  g_signal_handlers_disconnect_by_func(w.view, reinterpret_cast<gpointer>(on_unseen_load_changed), &w);
  // Held across the move: the offscreen window lets go of the view as it leaves.
  const GObjectPtr<GtkWidget> view(GTK_WIDGET(g_object_ref(w.view)));
  gtk_container_remove(GTK_CONTAINER(w.unseen), view.get());
  gtk_container_add(GTK_CONTAINER(w.window), view.get());
  gtk_widget_destroy(w.unseen);
  w.unseen = nullptr;
  // The moved view shows nothing until its page draws again: setting its colour anew
  // (the same one) has it redraw the whole page at once.
  GdkRGBA colour;
  webkit_web_view_get_background_color(w.view, &colour);
  webkit_web_view_set_background_color(w.view, &colour);
}

void release_web_window(std::unique_ptr<WebWindow> w) {
  disconnect(*w);
  gtk_widget_hide(w->window);
  // Not now: this may run inside a handler of the window's own page.
  destroy_later(w->window);
  if (w->unseen) destroy_later(w->unseen);
}

void destroy_web_window_now(std::unique_ptr<WebWindow> w) {
  disconnect(*w);
  gtk_widget_destroy(w->window);
  if (w->unseen) gtk_widget_destroy(w->unseen);
}

}  // namespace orvex::framework::gtk
