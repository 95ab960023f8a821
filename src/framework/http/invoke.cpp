// POST /invoke/<name>[?window=<label>][&call=<id>]: a command called over plain HTTP
// (tools, tests, and a page's calls with bytes), with the arguments as a JSON object, or
// as a form whose file parts are byte arguments. The answer may come later from any
// thread; the message waits paused. Tools get the value, the bytes or 400 with the error
// text; with `call` (a page's bridge) every answer is 200 and framed as on the page's
// socket under that id, so a failing command is an answer, not a failed request.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/call_message.hpp"
#include "framework/http/message.hpp"
#include "framework/http/server.hpp"
#include "framework/http/socket_protocol.hpp"

namespace orvex::framework::http {

namespace {

std::expected<nlohmann::json, std::string> json_args(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json::object();
  auto args = parse_with_byte_arguments(text, std::nullopt);
  if (args.is_discarded()) return std::unexpected("the arguments are not valid JSON");
  if (!args.is_object()) return std::unexpected("the arguments must be a JSON object");
  return args;
}

struct MultipartFree {
  void operator()(SoupMultipart* multipart) const { soup_multipart_free(multipart); }
};

// The name of a form part ("form-data; name=..."); none without one.
std::optional<std::string> part_name(SoupMessageHeaders* headers) {
  char* disposition = nullptr;
  GHashTable* params = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, &params)) return std::nullopt;
  const auto* name = static_cast<const char*>(g_hash_table_lookup(params, "name"));
  std::optional<std::string> found = name ? std::optional<std::string>(name) : std::nullopt;
  g_free(disposition);
  g_hash_table_destroy(params);
  return found;
}

// A form (multipart/form-data): the part "args" holds the JSON arguments, and every other
// part is the argument of its name as bytes (curl -F args=... -F bytes=@file).
std::expected<nlohmann::json, std::string> form_args(SoupServerMessage* msg, std::string_view body) {
  GBytes* whole = g_bytes_new_static(body.data(), body.size());
  std::unique_ptr<SoupMultipart, MultipartFree> form(
      soup_multipart_new_from_message(soup_server_message_get_request_headers(msg), whole));
  g_bytes_unref(whole);
  if (!form) return std::unexpected("the form is not valid multipart data");
  std::expected<nlohmann::json, std::string> args = nlohmann::json::object();
  std::vector<std::pair<std::string, GBytes*>> parts;
  for (int i = 0; i < soup_multipart_get_length(form.get()); ++i) {
    SoupMessageHeaders* headers = nullptr;
    GBytes* part = nullptr;
    if (!soup_multipart_get_part(form.get(), i, &headers, &part)) continue;
    auto name = part_name(headers);
    if (!name) return std::unexpected("every part of the form needs a name");
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(part, &size));
    if (*name == "args") args = json_args(std::string_view(data ? data : "", size));
    else parts.emplace_back(std::move(*name), part);
  }
  for (const auto& [name, part] : parts) {
    if (!args) break;
    if (args->contains(name)) return std::unexpected("the argument " + name + " is given twice");
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(part, &size));
    (*args)[name] = nlohmann::json::binary(std::vector<std::uint8_t>(data, data + size));
  }
  return args;
}

std::expected<nlohmann::json, std::string> read_args(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  std::string_view text(body->data ? body->data : "", static_cast<std::size_t>(body->length));
  const char* type = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
  if (type != nullptr && g_ascii_strcasecmp(type, "multipart/form-data") == 0) return form_args(msg, text);
  return json_args(text);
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

// The answer's bytes become the body as they are (libsoup takes them over, no copy); with
// `call`, behind the id head of the socket's framing.
void respond_bytes(SoupServerMessage* msg, std::optional<std::uint64_t> call, Bytes bytes) {
  respond(msg, SOUP_STATUS_OK, "application/octet-stream", {});
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (call) {
    const auto head = binary_answer_head(*call);
    soup_message_body_append(body, SOUP_MEMORY_COPY, head.data(), head.size());
  }
  auto* owned = new Bytes(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer kept) { delete static_cast<Bytes*>(kept); }, owned);
  soup_message_body_append_bytes(body, data);
  g_bytes_unref(data);
}

void finish(Server& server, std::uint64_t id, std::optional<std::uint64_t> call, Answer answer) {
  auto it = server.paused.find(id);
  if (it == server.paused.end()) return;
  SoupServerMessage* msg = it->second;
  if (auto* bytes = std::get_if<Bytes>(&answer)) {
    respond_bytes(msg, call, std::move(*bytes));
  } else if (call) {
    respond_json(msg, SOUP_STATUS_OK, std::get<TextFrame>(encode_answer(*call, std::move(answer))).text);
  } else if (auto text = json_text(answer)) {
    respond_json(msg, SOUP_STATUS_OK, *text);
  } else {
    respond_text(msg, SOUP_STATUS_BAD_REQUEST, std::get<ErrorAnswer>(answer).text);
  }
  soup_server_message_unpause(msg);
  g_object_ref(msg);
  forget(server, id);
  server.writing.insert(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(on_sent), &server);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_sent), &server);
}

}  // namespace

void handle_invoke(Server& server, SoupServerMessage* msg, std::string_view encoded_name) {
  auto name = percent_decode(encoded_name);
  if (!name || name->empty()) return not_found(msg);
  auto args = read_args(msg);
  if (!args) return respond_text(msg, SOUP_STATUS_BAD_REQUEST, args.error());
  auto window = query_value(request_query(msg), "window").value_or("main");
  std::optional<std::uint64_t> call;
  if (auto text = query_value(request_query(msg), "call")) {
    call = parse_number(*text);
    if (!call || *call > kMaxCallId) return respond_text(msg, SOUP_STATUS_BAD_REQUEST, "the call id must be a whole number");
  }

  auto id = server.next_id++;
  soup_server_message_pause(msg);
  server.paused.emplace(id, static_cast<SoupServerMessage*>(g_object_ref(msg)));
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_gone), &server);
  g_signal_connect(msg, "finished", G_CALLBACK(on_gone), &server);
  call_command(server, std::move(*name), std::move(*args), std::move(window),
               [id, call](Server& s, Answer answer) { finish(s, id, call, std::move(answer)); });
}

void release_paused(Server& server) {
  while (!server.paused.empty()) forget(server, server.paused.begin()->first);
  for (auto* msg : std::exchange(server.writing, {})) {
    g_signal_handlers_disconnect_by_data(msg, &server);
    g_object_unref(msg);
  }
}

void flush_answers(Server& server, std::chrono::milliseconds limit) {
  // Answers posted in the loop's last turn have not been given yet: the loop runs
  // until nothing is left to do (those answers given) and what was given is sent.
  GMainContext* context = server.app.loop().context();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool busy = g_main_context_iteration(context, FALSE);
    if (!busy && server.writing.empty()) return;
    if (!busy) g_usleep(1000);
  }
}

}  // namespace orvex::framework::http
