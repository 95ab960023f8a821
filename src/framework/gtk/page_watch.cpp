// The page watch: WebKit tells the host when a page's web process crashes (its window then
// loads the page again, web_window.cpp), but not when it hangs. WebKitGTK's web process can
// deadlock inside its own code (its compositor and a video's frames, each holding a lock the
// other waits for), and the window then stays frozen with no end. So each window asks its
// page a trivial script every few seconds; a page that has not answered one for
// kAnswerLimit has its web process ended, and the window's end handler loads the page again
// as after a crash. UI thread only.
#include <chrono>
#include <memory>

#include "framework/callback_edge.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

constexpr auto kPingEvery = std::chrono::seconds(5);
// Far beyond anything a page does in one go: its long work (a render, a clip's decode) gives
// the thread back every frame or runs off it, and a question waits for at most that.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// One question in flight. Its window cancels it when the window goes: a cancelled question's
// answer touches nothing.
struct Ping {
  GObjectPtr<GCancellable> cancel;
  WebWindow* window = nullptr;
};

void on_ping_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue>(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  // An error comes from this side (the document replaced, the process ended): the page is
  // not stuck on this question either way.
  if (error) g_error_free(error);
  if (g_cancellable_is_cancelled(ping->cancel.get())) return;
  WebWindow& w = *ping->window;
  if (w.ping.get() == ping->cancel.get()) w.ping.reset();
}

void ask_page(WebWindow& w) {
  auto ping = std::make_unique<Ping>();
  ping->cancel.reset(g_cancellable_new());
  ping->window = &w;
  w.ping.reset(G_CANCELLABLE(g_object_ref(ping->cancel.get())));
  w.ping_sent = std::chrono::steady_clock::now();
  GCancellable* cancel = ping->cancel.get();
  webkit_web_view_evaluate_javascript(w.view, "0", 1, nullptr, nullptr, cancel, on_ping_answer, ping.release());
}

void forget_question(WebWindow& w) {
  if (w.ping) g_cancellable_cancel(w.ping.get());
  w.ping.reset();
}

void check_page(WebWindow& w) {
  if (!w.ping) return ask_page(w);
  const auto waited = std::chrono::steady_clock::now() - w.ping_sent;
  if (waited < kAnswerLimit) return;
  log::error(log::target::gtk_host, "window `{}`: its page has not answered for {} s; ending its web process", w.label,
             std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  forget_question(w);
  w.ending_unanswering = true;
  webkit_web_view_terminate_web_process(w.view);
}

gboolean on_watch_tick(gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "the page watch", [&] { check_page(w); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_page(WebWindow& w) { w.watch = timeout_source(kPingEvery, on_watch_tick, &w); }

void stop_watching_page(WebWindow& w) {
  w.watch.reset();
  forget_question(w);
}

}  // namespace orvex::framework::gtk
