// Every admitted request but the WebSocket's: pages, the bridge, local files,
// /invoke and the /test tool endpoints.
#include "framework/app.hpp"
#include "framework/http/file_range.hpp"
#include "framework/http/message.hpp"
#include "framework/http/pages.hpp"
#include "framework/http/server.hpp"

namespace orvex::framework::http {

namespace {

nlohmann::json window_list(Server& server) {
  auto list = nlohmann::json::array();
  for (const auto& label : server.app.window_labels()) {
    auto state = server.app.window_state(label);
    if (!state) continue;  // destroyed meanwhile
    auto entry = to_json(*state);
    entry["label"] = label;
    entry["url"] = page_url(server.port, server.token, label);
    list.push_back(std::move(entry));
  }
  return list;
}

// Written as text: the payloads go out exactly as they were emitted.
std::string event_list(const App& app) {
  std::string list = "[";
  for (const auto& e : app.emitted_events()) {
    if (list.size() > 1) list += ',';
    list += R"({"event":)" + dump_json(e.event) + R"(,"target":)" +
            dump_json(e.target ? nlohmann::json(*e.target) : nlohmann::json(nullptr)) + R"(,"payload":)" + e.payload +
            "}";
  }
  return list + "]";
}

// POST /test/windows/<label>/close: as if the user closed the window.
void close_window(Server& server, SoupServerMessage* msg, std::string_view encoded_label) {
  if (!is_post(msg)) return method_not_allowed(msg, "POST");
  auto label = percent_decode(encoded_label);
  if (!label || !server.app.window_state(*label)) return not_found(msg);
  server.app.user_close(*label);
  respond_json(msg, SOUP_STATUS_OK, "null");
}

void handle_test(Server& server, SoupServerMessage* msg, std::string_view rest) {
  constexpr std::string_view windows = "windows/";
  constexpr std::string_view close = "/close";
  if (rest.starts_with(windows) && rest.ends_with(close) && rest.size() > windows.size() + close.size())
    return close_window(server, msg, rest.substr(windows.size(), rest.size() - windows.size() - close.size()));
  if (rest != "windows" && rest != "events") return not_found(msg);
  if (!is_read(msg)) return method_not_allowed(msg, "GET, HEAD");
  respond_json(msg, SOUP_STATUS_OK, rest == "windows" ? dump_json(window_list(server)) : event_list(server.app));
}

bool readable(SoupServerMessage* msg) {
  if (is_read(msg)) return true;
  method_not_allowed(msg, "GET, HEAD");
  return false;
}

}  // namespace

void handle_request(Server& server, SoupServerMessage* msg) {
  auto path = request_path(msg);
  if (path == kBridgePath) {
    if (readable(msg)) serve_bridge(msg);
  } else if (path.starts_with("/w/")) {
    if (readable(msg)) serve_window_file(server.app, msg, path.substr(3));
  } else if (path.starts_with("/asset/")) {
    if (readable(msg)) serve_file(msg, path.substr(7));
  } else if (path.starts_with("/invoke/")) {
    handle_invoke(server, msg, path.substr(8));
  } else if (path.starts_with("/test/")) {
    handle_test(server, msg, path.substr(6));
  } else {
    not_found(msg);
  }
}

}  // namespace orvex::framework::http
