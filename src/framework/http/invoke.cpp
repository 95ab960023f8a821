// POST /invoke/<name>[?window=<label>][&call=<id>]: a command called over plain HTTP
// (tools, tests, and a page's calls with bytes), with the arguments as a JSON object, or
// as a form whose file parts are byte arguments (form.hpp). Either body is gathered in one
// buffer as it arrives and taken apart on the blocking pool, but for a little JSON. Tools
// get the value, the bytes or 400 with the error text; with `call` (a page's bridge) every
// answer is 200, a value or an error framed as on the page's socket under that id, so a
// failing command is an answer, not a failed request. Bytes come as they are, with no
// head: the caller knows the call its request made, and the page would otherwise copy the
// whole answer to cut a head off. UI thread, but for taking the arguments apart. A command
// that answers at once is answered within the request's handler; else the message waits
// paused for the answer, which may come later from any thread.
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/call_message.hpp"
#include "framework/callback_edge.hpp"
#include "framework/form.hpp"
#include "framework/http/file_range.hpp"
#include "framework/http/limits.hpp"
#include "framework/http/message.hpp"
#include "framework/http/server.hpp"
#include "framework/posted_form.hpp"
#include "framework/socket_protocol.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

// A call's body as it arrives: kept in one buffer, not as libsoup's list of chunks that
// it would then copy into one.
constexpr const char* kBodyKey = "orvex-posted-body";
// JSON arguments up to this long are parsed on the UI thread (well under a millisecond);
// longer ones on the blocking pool.
constexpr std::size_t kJsonParsedAtOnce = 64 << 10;

struct PostedBody {
  std::vector<std::uint8_t> bytes;
  bool failed = false;  // a chunk could not be kept: the call is refused
};

void on_body_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* body = static_cast<PostedBody*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (!body || body->failed) return;
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
  if (!data) return;
  if (at_edge(log::target::http_host, "a call's body", [&] { body->bytes.insert(body->bytes.end(), data, data + size); })) {
    body->failed = true;
    std::vector<std::uint8_t>().swap(body->bytes);
  }
}

void forget(Server& server, std::uint64_t id) {
  auto it = server.paused.find(id);
  if (it == server.paused.end()) return;
  g_signal_handlers_disconnect_by_data(it->second, &server);
  g_object_unref(it->second);
  server.paused.erase(it);
}

// The client went away before the answer: nothing will be sent.
void on_gone(SoupServerMessage* msg, gpointer data) {
  auto& server = *static_cast<Server*>(data);
  for (auto& [id, paused] : server.paused) {
    if (paused == msg) return forget(server, id);
  }
}

// The answer went out (or the client went away): exit need not wait for it.
void on_sent(SoupServerMessage* msg, gpointer data) {
  auto& server = *static_cast<Server*>(data);
  if (server.writing.erase(msg) == 0) return;
  g_signal_handlers_disconnect_by_data(msg, &server);
  g_object_unref(msg);
}

// The answer's bytes become the body as they are (libsoup takes them over, no copy).
void respond_bytes(SoupServerMessage* msg, Bytes bytes) {
  respond(msg, SOUP_STATUS_OK, "application/octet-stream", {});
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  GBytes* data = owned_gbytes(std::move(bytes));
  soup_message_body_append_bytes(body, data);
  g_bytes_unref(data);
}

// A file's bytes are sent as they are read, as /asset/ sends a file.
void respond_file(SoupServerMessage* msg, const FileBytes& file) {
  const int fd = ::fcntl(file.file->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the answer's file cannot be read");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Cross-Origin-Resource-Policy", "same-origin");
  send_file_body(msg, fd, file.size);
}

void finish(Server& server, std::uint64_t id, std::optional<std::uint64_t> call, Answer answer) {
  auto it = server.paused.find(id);
  if (it == server.paused.end()) return;
  SoupServerMessage* msg = it->second;
  send_whole(msg);
  if (auto* bytes = std::get_if<Bytes>(&answer)) {
    respond_bytes(msg, std::move(*bytes));
  } else if (auto* file = std::get_if<FileBytes>(&answer)) {
    respond_file(msg, *file);
  } else if (call) {
    respond_json(msg, SOUP_STATUS_OK, std::get<TextFrame>(encode_answer(*call, std::move(answer))).text);
  } else if (auto text = json_text(answer)) {
    respond_json(msg, SOUP_STATUS_OK, *text);
  } else {
    respond_text(msg, SOUP_STATUS_BAD_REQUEST, std::get<ErrorAnswer>(answer).text);
  }
  // A message answered within its own handler was never paused: libsoup sends the answer
  // when the handler returns.
  if (id != server.answering) soup_server_message_unpause(msg);
  g_object_ref(msg);
  forget(server, id);
  server.writing.insert(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(on_sent), &server);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_sent), &server);
}

// The call `id` runs within its request's handler: answered meanwhile, it is sent when the
// handler returns; else its message waits paused for the answer.
class AnsweringHere {
 public:
  AnsweringHere(Server& server, std::uint64_t id, SoupServerMessage* msg) : server_(server), id_(id), msg_(msg) {
    server_.answering = id;
  }
  ~AnsweringHere() {
    server_.answering = 0;
    if (server_.paused.contains(id_)) soup_server_message_pause(msg_);
  }
  AnsweringHere(const AnsweringHere&) = delete;
  AnsweringHere& operator=(const AnsweringHere&) = delete;

 private:
  Server& server_;
  std::uint64_t id_;
  SoupServerMessage* msg_;
};

}  // namespace

void take_invoke_body(SoupServerMessage* msg) {
  auto* headers = soup_server_message_get_request_headers(msg);
  // The gate let through only bodies that state their length, no larger than a call takes.
  const auto declared = std::max<goffset>(soup_message_headers_get_content_length(headers), 0);
  auto body = std::make_unique<PostedBody>();
  body->bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kMaxFormBytes)));
  g_object_set_data_full(G_OBJECT(msg), kBodyKey, body.release(),
                         [](gpointer data) { delete static_cast<PostedBody*>(data); });
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), nullptr);
}

void handle_invoke(Server& server, SoupServerMessage* msg, std::string_view encoded_name) {
  auto name = percent_decode(encoded_name);
  if (!name || name->empty()) return not_found(msg);
  auto window = query_value(request_query(msg), "window").value_or("main");
  const auto call_id = call_id_in_query(request_query(msg));
  if (!call_id) return respond_text(msg, SOUP_STATUS_BAD_REQUEST, call_id.error());
  const std::optional<std::uint64_t> call = *call_id;
  std::unique_ptr<PostedBody> body(static_cast<PostedBody*>(g_object_steal_data(G_OBJECT(msg), kBodyKey)));
  if (!body || body->failed) return respond_text(msg, SOUP_STATUS_BAD_REQUEST, "the request's body could not be read");
  auto boundary = is_form(msg) ? std::optional(form_boundary(soup_server_message_get_request_headers(msg)))
                               : std::nullopt;
  // A little JSON is parsed here at once, in less time than a hop to another thread takes.
  std::optional<nlohmann::json> args;
  if (!boundary && body->bytes.size() <= kJsonParsedAtOnce) {
    auto parsed = json_arguments(std::string_view(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size()));
    if (!parsed) return respond_text(msg, SOUP_STATUS_BAD_REQUEST, parsed.error());
    args = std::move(*parsed);
  }

  auto id = server.next_id++;
  server.paused.emplace(id, static_cast<SoupServerMessage*>(g_object_ref(msg)));
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_gone), &server);
  g_signal_connect(msg, "finished", G_CALLBACK(on_gone), &server);
  auto run = [id, call, name = std::move(*name), window = std::move(window)](Server& s, nlohmann::json args) mutable {
    call_command(s, std::move(name), std::move(args), std::move(window),
                 [id, call](Server& s, Answer answer) { finish(s, id, call, std::move(answer)); });
  };
  if (args) {
    // A command that answers at once is answered here; one that answers later (or
    // throws) leaves the message paused until then.
    AnsweringHere here(server, id, msg);
    return run(server, std::move(*args));
  }
  soup_server_message_pause(msg);

  // The command is called once its arguments are taken apart, unless the caller has gone
  // meanwhile.
  std::weak_ptr<Server> weak = server.weak_from_this();
  take_arguments_apart(server.app, std::move(body->bytes), std::move(boundary),
                       [weak, id, run = std::move(run)](FormArguments parsed) mutable {
                         auto server = weak.lock();
                         if (!server || !server->paused.contains(id)) return;
                         if (!parsed) return finish(*server, id, std::nullopt, ErrorAnswer{std::move(parsed.error())});
                         run(*server, std::move(*parsed));
                       });
}

void release_paused(Server& server) {
  while (!server.paused.empty()) forget(server, server.paused.begin()->first);
  for (auto* msg : std::exchange(server.writing, {})) {
    g_signal_handlers_disconnect_by_data(msg, &server);
    g_object_unref(msg);
  }
}

void flush_answers(Server& server, std::chrono::milliseconds limit) {
  // Answers posted in the loop's last turn have not been given yet, and calls whose work
  // exit waited for are answered a moment after it ended: the loop runs until nothing is
  // left to do, no call waits and what was given is sent.
  GMainContext* context = server.app.loop().context();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool busy = g_main_context_iteration(context, FALSE);
    if (!busy && server.writing.empty() && server.paused.empty()) return;
    if (!busy) g_usleep(1000);
  }
}

}  // namespace orvex::framework::http
