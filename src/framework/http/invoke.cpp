// POST /invoke/<name>[?window=<label>]: a command called over plain HTTP (tools and
// tests). The answer may come later from any thread; the message waits paused.
#include <string>
#include <utility>

#include "framework/app.hpp"
#include "framework/http/message.hpp"
#include "framework/http/server.hpp"

namespace orvex::framework::http {

namespace {

std::expected<nlohmann::json, std::string> read_args(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  std::string_view text(body->data ? body->data : "", static_cast<std::size_t>(body->length));
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json::object();
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return std::unexpected("the arguments are not valid JSON");
  if (!args.is_object()) return std::unexpected("the arguments must be a JSON object");
  return args;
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

void finish(Server& server, std::uint64_t id, Answer answer) {
  auto it = server.paused.find(id);
  if (it == server.paused.end()) return;
  SoupServerMessage* msg = it->second;
  if (auto text = json_text(answer)) {
    respond_json(msg, SOUP_STATUS_OK, *text);
  } else if (auto* bytes = std::get_if<Bytes>(&answer)) {
    std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    respond(msg, SOUP_STATUS_OK, "application/octet-stream", data);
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

  auto id = server.next_id++;
  soup_server_message_pause(msg);
  server.paused.emplace(id, static_cast<SoupServerMessage*>(g_object_ref(msg)));
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_gone), &server);
  g_signal_connect(msg, "finished", G_CALLBACK(on_gone), &server);
  call_command(server, std::move(*name), std::move(*args), std::move(window),
               [id](Server& s, Answer answer) { finish(s, id, std::move(answer)); });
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
