// The bridge over WebKit: the scripts given to the application's pages, the calls they
// post to the "orvex" handler, and the answers and events sent back as scripts.
#include <jsc/jsc.h>
#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/framework_files.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/bridge_scripts.hpp"
#include "framework/callback_edge.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// The application's pages only: never a local file shown from the asset address.
const char* const kAppPages[] = {"orvex://localhost/*", nullptr};
const char* const kNotAppPages[] = {"orvex://localhost/asset/*", nullptr};

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  auto* script = world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                          kAppPages, kNotAppPages)
                       : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppPages, kNotAppPages);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void add_bridge(WebWindow& w) {
  auto bridge = framework_assets().get("/bridge.js");
  if (!bridge) {
    log::error(log::target::gtk_host, "the page bridge is missing from the framework's files");
    return;
  }
  std::string_view source(reinterpret_cast<const char*>(bridge->bytes.data()), bridge->bytes.size());
  add_script(w.content.get(), relay_script(), kBridgeWorld);
  add_script(w.content.get(),
             page_script(w.label, source, hosted_project_script(w.host->app.context().config.hosted_project)), nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(w.content.get(), kHandlerName, kBridgeWorld);
}

std::string answer_script(std::uint64_t id, const Answer& answer) {
  if (auto text = json_text(answer)) return receive_answer_script(id, *text);
  if (const auto* bytes = std::get_if<Bytes>(&answer)) return receive_binary_script(id, *bytes);
  if (std::holds_alternative<FileBytes>(answer)) return answer_script(id, settle_file(answer));
  return receive_script({{"id", id}, {"err", std::get<ErrorAnswer>(answer).text}});
}

// The answer goes back on the UI thread, to the page that asked: not to a window made
// later under the same label, nor to the next document of the same window.
Reply::Sink answer_sink(WebWindow& w, std::uint64_t id) {
  return [host = w.host->weak_from_this(), loop = &w.host->app.loop(), label = w.label, page = w.page,
          id](Answer answer) mutable {
    loop->post([host, label, page, id, answer = std::move(answer)] {
      auto state = host.lock();
      auto* window = state ? state->find(label) : nullptr;
      if (window == nullptr || window->page != page) return;
      send_to_page(*window, answer_script(id, answer));
    });
  };
}

void take_call(WebWindow& w, std::string_view text) {
  auto call = parse_page_call(text);
  if (!call) {
    log::debug(log::target::gtk_host, "window `{}`: a page message was refused: {}", w.label, call.error().text);
    if (call.error().id) answer_sink(w, *call.error().id)(ErrorAnswer{call.error().text});
    return;
  }
  w.host->app.invoke(Invoke{std::move(call->name), std::move(call->args), w.label,
                            Reply(answer_sink(w, call->id))});
}

void take_message(WebWindow& w, WebKitJavascriptResult* result) {
  // Only the relay of the top frame can post here; it runs only in the application's
  // pages. The window's document is checked once more all the same.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri == nullptr || !is_app_page(uri)) {
    log::warn(log::target::gtk_host, "window `{}`: a message from {} was refused", w.label, uri ? uri : "(none)");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  // A command that throws drops its reply on the way out, which answers the page's
  // call with an error.
  take_call(w, message);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  at_edge(log::target::gtk_host, "a page's call", [&] { take_message(w, result); });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w.page = w.host->next_page++;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // The script's value is not needed: released at once.
  GObjectPtr<JSCValue>(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error) {
    at_edge(log::target::gtk_host, "a page's answer", [&] {
      log::debug(log::target::gtk_host, "a message to a page was not delivered: {}", error->message);
    });
    g_error_free(error);
  }
}

}  // namespace

void connect_page_channel(WebWindow& w) {
  add_bridge(w);
  const auto signal = fmt::format("script-message-received::{}", kHandlerName);
  g_signal_connect(w.content.get(), signal.c_str(), G_CALLBACK(on_message), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
}

void send_to_page(WebWindow& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, nullptr);
}

}  // namespace orvex::framework::gtk
