// POST orvex://localhost/invoke/<command>?call=<id>: a page's call with byte arguments,
// posted by the bridge as a form (form.hpp), as the http host takes it. Only a window
// showing the application's pages is served; the calling window is the request's web
// view. The body is read from WebKit's stream as it comes, taken apart on the blocking
// pool, and the command's answer is the request's body: a value or an error framed as over
// a page's socket under the call's id (socket_protocol.hpp), bytes as they are (the page
// knows the call its request made); 200 for every answer, errors included; 400 for a
// request that is no call. UI thread, but for a form's parsing; the answer may
// come from any thread and is sent on the UI thread.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/call_message.hpp"
#include "framework/callback_edge.hpp"
#include "framework/form.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/host_state.hpp"
#include "framework/gtk/slice_stream.hpp"
#include "framework/posted_form.hpp"
#include "framework/socket_protocol.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

constexpr gsize kReadChunk = gsize{4} << 20;
constexpr std::string_view kEngineFormBoundary = "----WebKitFormBoundary";

// A form's body being read: the request and its stream are held until it is answered.
struct FormRead {
  std::weak_ptr<HostState> host;
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GInputStream> stream;
  std::string command, window, boundary;
  std::uint64_t call = 0;
  std::vector<std::uint8_t> body;
  std::size_t size = 0;  // of the body read so far
};

void refuse(WebKitURISchemeRequest* request, std::string_view text) {
  finish_scheme_bytes(request, 400, "text/plain; charset=utf-8", text);
}

// A file's bytes are sent as WebKit reads them, as /asset/ sends a file; an error answer
// when the file cannot be read any more.
std::optional<Answer> send_file(WebKitURISchemeRequest* request, const FileBytes& file) {
  const int fd = ::fcntl(file.file->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrorAnswer{"the answer's file cannot be read"};
  auto* stream = make_slice_stream(fd, 0, file.size);
  finish_scheme_request(request, 200, "application/octet-stream", stream, static_cast<gint64>(file.size),
                        {{"Cache-Control", "no-store"}});
  return std::nullopt;
}

// The call's answer: a value or an error framed under its id, bytes as they are.
void send_answer(WebKitURISchemeRequest* request, std::uint64_t call, Answer answer) {
  if (const auto* file = std::get_if<FileBytes>(&answer)) {
    auto failed = send_file(request, *file);
    if (!failed) return;
    answer = std::move(*failed);
  }
  if (auto* bytes = std::get_if<Bytes>(&answer)) {
    const auto length = static_cast<gint64>(bytes->size());
    GBytes* data = owned_gbytes(std::move(*bytes));
    auto* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return finish_scheme_request(request, 200, "application/octet-stream", stream, length, {{"Cache-Control", "no-store"}});
  }
  const auto text = std::get<TextFrame>(encode_answer(call, std::move(answer))).text;
  finish_scheme_bytes(request, 200, "application/json; charset=utf-8", text);
}

// The command runs with the form's arguments; its answer goes back on the UI thread.
void run_call(HostState& host, FormRead& read, nlohmann::json args) {
  UiLoop* loop = &host.app.loop();
  Reply reply([loop, request = std::move(read.request), call = read.call](Answer answer) mutable {
    loop->run_or_post([request = std::move(request), call, answer = std::move(answer)]() mutable {
      at_edge(log::target::gtk_host, "a page's posted call", [&] { send_answer(request.get(), call, std::move(answer)); });
    });
  });
  host.app.invoke(Invoke{std::move(read.command), std::move(args), std::move(read.window), std::move(reply)});
}

// The whole body is read: it is taken apart on the blocking pool, and the command called
// back on the UI thread (unless the host has gone meanwhile).
void parse_form(std::unique_ptr<FormRead> read) {
  auto host = read->host.lock();
  if (!host) return;
  read->body.resize(read->size);
  auto body = std::move(read->body);
  auto boundary = read->boundary;
  take_arguments_apart(host->app, std::move(body), std::move(boundary), [read = std::move(read)](FormArguments parsed) {
    auto host = read->host.lock();
    if (!host) return;
    if (!parsed) return refuse(read->request.get(), parsed.error());
    run_call(*host, *read, std::move(*parsed));
  });
}

void read_more(std::unique_ptr<FormRead> read);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FormRead> read(static_cast<FormRead*>(data));
  GError* error = nullptr;
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  at_edge(log::target::gtk_host, "a page's posted form", [&] {
    if (got < 0) {
      log::debug(log::target::gtk_host, "a page's form could not be read: {}", error ? error->message : "(no reason)");
      return refuse(read->request.get(), "the form could not be read");
    }
    if (got == 0) return parse_form(std::move(read));
    read->size += static_cast<std::size_t>(got);
    if (read->size > kMaxFormBytes) return refuse(read->request.get(), "the form is larger than a command takes");
    read_more(std::move(read));
  }, [&] {
    if (read) refuse(read->request.get(), "the form could not be read");
  });
  if (error) g_error_free(error);
}

void read_more(std::unique_ptr<FormRead> read) {
  if (read->body.size() < read->size + kReadChunk) read->body.resize(read->size + kReadChunk);
  auto* stream = read->stream.get();
  auto* into = read->body.data() + read->size;
  g_input_stream_read_async(stream, into, kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_read, read.release());
}

// The query of a request's URI: what follows its "?", up to any "#".
std::string_view query_of(std::string_view uri) {
  const auto query = uri.find('?');
  return query == std::string_view::npos ? std::string_view() : uri.substr(query + 1);
}

// The label of the window whose web view sent the request; none for any other view.
const std::string* window_of(HostState& host, WebKitURISchemeRequest* request) {
  auto* view = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& [label, window] : host.windows)
    if (window->view == view) return &label;
  return nullptr;
}

}  // namespace

void answer_invoke_request(HostState& host, WebKitURISchemeRequest* request, const std::string& command) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const auto* window = window_of(host, request);
  if (window == nullptr || page == nullptr || !is_app_page(page)) {
    log::warn(log::target::gtk_host, "a call posted from {} was refused", page ? page : "(no page)");
    return finish_scheme_bytes(request, 403, "text/plain; charset=utf-8", "only the application's pages may call it");
  }
  const auto call = call_id_in_query(query_of(uri ? uri : ""));
  if (!call || !*call) return refuse(request, "the call id must be a whole number");
  auto read = std::make_unique<FormRead>();
  read->boundary = form_boundary(webkit_uri_scheme_request_get_http_headers(request));
  if (read->boundary.empty()) return refuse(request, "a call is posted as a form (multipart/form-data)");
  // A form the engine wrote itself (a FormData) may hold files, and WebKitGTK 2.50 crashes
  // when asked for such a body; the bridge writes its form out as plain bytes instead.
  if (read->boundary.starts_with(kEngineFormBoundary))
    return refuse(request, "a call's form is posted as bytes, not as a FormData");
  read->stream.reset(webkit_uri_scheme_request_get_http_body(request));
  if (!read->stream) return refuse(request, "the form came without its body");
  read->host = host.weak_from_this();
  read->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  read->command = command;
  read->window = *window;
  read->call = **call;
  read_more(std::move(read));
}

}  // namespace orvex::framework::gtk
