// Test-only hook of the desktop host, on when ORVEX_GTK_TEST_SOCKET names a socket path:
// a Unix socket (mode 0600, and only peers of this user are served) that takes one JSON
// line {"window": label, "script": function body} per connection, runs the body as an
// async function in that window's page and answers {"ok": its JSON value} or
// {"error": text}. The pages' console errors and uncaught errors reach the log as
// "page error: ...". UI thread only: GIO's socket service runs on the UI loop.
#include <sys/stat.h>
#include <unistd.h>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "framework/callback_edge.hpp"
#include "framework/gtk/bridge_scripts.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// Serves two separate test aids. For scripts, a connection accepted by on_incoming becomes a heap
// Request that travels as callback data through on_line, run_request and on_script_done, until
// answer() replies, closes the connection and deletes it. For errors, a script in the page's world
// turns them into DOM events, and a relay in the bridge's world posts these to this handler, whose
// messages on_log_message writes to the log.
constexpr const char* kLogHandler = "orvexTestLog";

// In the page's world: its console errors and uncaught errors, as events (the page's
// world gets no message handler of its own: the bridge relies on that).
constexpr const char* kLogScript = R"((function () {
  var post = function (text) {
    window.dispatchEvent(new CustomEvent("orvex-test-log", { detail: String(text) }));
  };
  var error = console.error;
  console.error = function () {
    post("console: " + Array.prototype.map.call(arguments, String).join(" "));
    return error.apply(console, arguments);
  };
  window.addEventListener("error", function (e) { post("uncaught: " + e.message); });
  window.addEventListener("unhandledrejection", function (e) { post("unhandled rejection: " + e.reason); });
})();)";

// In the bridge's world: the events, on to the host.
constexpr const char* kLogRelay = R"((function () {
  var handler = window.webkit.messageHandlers.orvexTestLog;
  window.addEventListener("orvex-test-log", function (e) {
    if (typeof e.detail === "string") handler.postMessage(e.detail);
  }, true);
})();)";

// State of one connection, owned by whichever callback is pending. The host is held weakly, so a
// waiting client does not keep it alive; run_request checks that it still exists.
struct Request {
  std::weak_ptr<HostState> host;
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GDataInputStream> input;
};

// Ends the request: it is deleted here, so callers return at once and must not use it again.
// Invalid UTF-8 in the reply is replaced instead of throwing, and the JSON has no line breaks of
// its own, so the final newline marks its end.
void answer(Request* request, const nlohmann::json& reply) {
  const auto line = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto* out = g_io_stream_get_output_stream(G_IO_STREAM(request->connection.get()));
  // A blocking write whose result is not looked at: the connection is closed and the request freed
  // even when the client has already gone.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(request->connection.get()), nullptr, nullptr);
  delete request;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  at_edge(log::target::gtk_host, "a test script's answer", [&] {
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
    // A null value means that the script threw or could not be run; the message is copied before
    // the error that owns it is freed.
    if (!value) {
      std::string text = error ? error->message : "the script failed";
      g_clear_error(&error);
      return answer(request, {{"error", text}});
    }
    // Undefined has no JSON form, so a script that returns nothing is answered with {"ok": null}.
    char* json = jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0);
    // Parsing without exceptions yields a discarded value on bad text, which is also reported as
    // null.
    auto parsed = nlohmann::json::parse(json ? json : "null", nullptr, false);
    g_free(json);
    answer(request, {{"ok", parsed.is_discarded() ? nlohmann::json(nullptr) : parsed}});
  }, [&] { answer(request, {{"error", "the answer could not be read"}}); });
}

void run_request(Request* request, std::string_view line) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  auto host = request->host.lock();
  // The order matters: a line that is not JSON parses to a discarded value, which is no object,
  // and value() would throw on anything but an object. The defaults make a missing key fail the
  // string check like a wrong type does.
  if (!host || !message.is_object() || !message.value("window", nlohmann::json()).is_string() ||
      !message.value("script", nlohmann::json()).is_string())
    return answer(request, {{"error", "expected {\"window\": label, \"script\": text}"}});
  auto* window = host->find(message["window"].get<std::string>());
  if (window == nullptr) return answer(request, {{"error", "no such window"}});
  const auto script = message["script"].get<std::string>();
  // The text is a function body, so it can use `await` and needs `return` to give a value. With no
  // world named it runs in the page's own world and sees the page's globals. The request now
  // belongs to on_script_done.
  webkit_web_view_call_async_javascript_function(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                 nullptr, nullptr, nullptr, nullptr, on_script_done, request);
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  at_edge(log::target::gtk_host, "a test request", [&] {
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    // Null covers both a failed read and a client that closed without sending anything.
    if (line == nullptr) return answer(request, {{"error", "no request line"}});
    std::string text(line, length);
    g_free(line);
    run_request(request, text);
  }, [&] { answer(request, {{"error", "the request failed"}}); });
}

// Compares the user at the other end of the socket with the user of this process. A peer whose
// credentials cannot be read is refused.
bool same_user(GSocketConnection* connection) {
  GObjectPtr<GCredentials> credentials(g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr));
  return credentials && g_credentials_get_unix_user(credentials.get(), nullptr) == getuid();
}

// Returns whether the connection was taken. A refused one gets no reply: no reference to it is
// kept, so it is dropped after the handler.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  bool taken = false;
  at_edge(log::target::gtk_host, "a test connection", [&] {
    if (!same_user(connection)) return;
    auto* host = static_cast<HostState*>(data);
    // The signal only lends the connection, so the request takes its own reference to keep it open
    // while the line is read. weak_from_this needs the host to be owned by a shared_ptr.
    auto* request = new Request{host->weak_from_this(), GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection))),
                                GObjectPtr<GDataInputStream>(g_data_input_stream_new(
                                    g_io_stream_get_input_stream(G_IO_STREAM(connection))))};
    // From here on_line owns the request, and the handler must not touch it again.
    g_data_input_stream_read_line_async(request->input.get(), G_PRIORITY_DEFAULT, nullptr, on_line, request);
    taken = true;
  });
  return taken;
}

// `data` is the window given to install_test_log, which must outlive this signal connection; its
// label tells which page failed.
void on_log_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  at_edge(log::target::gtk_host, "a page's log line", [&] {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    log::error(log::target::gtk_host, "page error in `{}`: {}", static_cast<WebWindow*>(data)->label, text ? text : "");
    g_free(text);
  });
}

}  // namespace

std::expected<void, std::string> start_test_hook(HostState& host, const std::string& path) {
  ::unlink(path.c_str());
  GObjectPtr<GSocketService> service(g_socket_service_new());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
  GError* error = nullptr;
  // The mask has to be in place while the address is added, as that creates the socket file: 0777
  // without 0177 leaves 0600. It applies to the whole process, so it is put back right after,
  // whether binding worked or not.
  const mode_t old_mask = ::umask(0177);  // the socket is made 0600
  const bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(),
                                                   G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                   nullptr, &error);
  ::umask(old_mask);
  if (!bound) {
    std::string text = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // The handler gets a plain pointer, so the host must outlive the service.
  g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming), &host);
  g_socket_service_start(service.get());
  // The host keeps the service; without this it would be released on return and stop listening.
  host.test_hook = std::move(service);
  host.test_hook_path = path;
  log::info(log::target::gtk_host, "test hook listening on {}", path);
  return {};
}

// Call it before the window loads its page, since the scripts run at the start of documents loaded
// later. They have no address filter, so the top frame of any page is covered, not just the
// application's.
void install_test_log(WebWindow& w) {
  auto* page = webkit_user_script_new(kLogScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The relay must run in the same world the handler is registered in, as the handler is visible
  // only there.
  auto* relay = webkit_user_script_new_for_world(kLogRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr,
                                                 nullptr);
  webkit_user_content_manager_add_script(w.content.get(), relay);
  webkit_user_content_manager_add_script(w.content.get(), page);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(page);
  webkit_user_content_manager_register_script_message_handler_in_world(w.content.get(), kLogHandler, kBridgeWorld);
  // The name after `::` must equal kLogHandler and the one kLogRelay uses; if one changes alone,
  // no page errors reach the log.
  g_signal_connect(w.content.get(), "script-message-received::orvexTestLog", G_CALLBACK(on_log_message), &w);
}

}  // namespace orvex::framework::gtk
