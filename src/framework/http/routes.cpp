// Every admitted request but the WebSocket's: pages, the bridge, local files,
// /invoke and, under their test switches, the /test tool endpoints.
#include <optional>
#include <ranges>
#include <utility>

#include "framework/app.hpp"
#include "framework/http/file_range.hpp"
#include "framework/http/gate.hpp"
#include "framework/http/message.hpp"
#include "framework/http/pages.hpp"
#include "framework/http/server.hpp"
#include "framework/not_found_page.hpp"

namespace orvex::framework::http {

namespace {

nlohmann::json window_list(Server& server) {
  auto list = nlohmann::json::array();
  for (const auto& label : server.app.window_labels()) {
    auto state = server.app.window_state(label);
    if (!state) continue;  // destroyed meanwhile
    auto entry = to_json(*state);
    entry["label"] = label;
    entry["url"] = page_url(server, label);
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
  auto label = percent_decode(encoded_label);
  if (!label || !server.app.window_state(*label)) return not_found(msg);
  server.app.user_close(*label);
  respond_json(msg, SOUP_STATUS_OK, "null");
}

using Handler = void (*)(Server&, SoupServerMessage*, std::string_view rest);

// A path is `prefix` alone (exact), or `prefix` + a non-empty rest + `suffix`.
struct Route {
  std::string_view prefix;
  std::string_view suffix;
  bool exact;
  std::string_view methods;  // as the Allow header lists them
  Handler handle;            // none: handled elsewhere (the WebSocket)
  bool Server::*switch_on = nullptr;  // the test switch it is served under; none: always
};

constexpr std::string_view kRead = "GET, HEAD";

const Route kRoutes[] = {
    {kBridgePath, "", true, kRead, [](Server&, SoupServerMessage* msg, std::string_view) { serve_bridge(msg); }},
    {"/w/", "", false, kRead,
     [](Server& server, SoupServerMessage* msg, std::string_view rest) { serve_window_file(server.app, msg, rest); }},
    {"/asset/", "", false, kRead,
     [](Server&, SoupServerMessage* msg, std::string_view rest) { serve_file(msg, rest); }},
    {"/invoke/", "", false, "POST", handle_invoke},
    {"/test/windows", "", true, kRead,
     [](Server& server, SoupServerMessage* msg, std::string_view) {
       respond_json(msg, SOUP_STATUS_OK, dump_json(window_list(server)));
     },
     &Server::test_endpoints},
    {"/test/events", "", true, kRead,
     [](Server& server, SoupServerMessage* msg, std::string_view) {
       respond_json(msg, SOUP_STATUS_OK, event_list(server.app));
     },
     &Server::test_endpoints},
    {"/test/invocations", "", true, kRead,
     [](Server& server, SoupServerMessage* msg, std::string_view) {
       respond_json(msg, SOUP_STATUS_OK, dump_json(server.invocations));
     },
     &Server::log_invocations},
    {"/test/windows/", "/close", false, "POST", close_window, &Server::test_endpoints},
    {"/ws", "", true, "GET", nullptr},
};

// The route of a path, with the rest of the path (still percent-encoded); a route whose
// switch is off is none.
std::optional<std::pair<const Route*, std::string_view>> find_route(const Server& server, std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.switch_on && !(server.*route.switch_on)) continue;
    if (route.exact) {
      if (path == route.prefix) return std::pair{&route, std::string_view{}};
    } else if (path.size() > route.prefix.size() + route.suffix.size() && path.starts_with(route.prefix) &&
               path.ends_with(route.suffix)) {
      auto rest = path.substr(route.prefix.size(), path.size() - route.prefix.size() - route.suffix.size());
      return std::pair{&route, rest};
    }
  }
  return std::nullopt;
}

bool allows(std::string_view methods, std::string_view method) {
  for (auto part : methods | std::views::split(std::string_view(", ")))
    if (std::string_view(part.begin(), part.end()) == method) return true;
  return false;
}

}  // namespace

std::optional<Refusal> route_refusal(const Server& server, SoupServerMessage* msg) {
  auto found = find_route(server, request_path(msg));
  if (!found) return Refusal{SOUP_STATUS_NOT_FOUND, "text/html; charset=utf-8", std::string(kNotFoundPage), {}};
  if (allows(found->first->methods, soup_server_message_get_method(msg))) return std::nullopt;
  return Refusal{SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "method not allowed",
                 found->first->methods};
}

void handle_request(Server& server, SoupServerMessage* msg) {
  // The head passed route_refusal: the route exists and takes this method.
  auto found = find_route(server, request_path(msg));
  if (!found || !found->first->handle) return not_found(msg);
  found->first->handle(server, msg, found->second);
}

}  // namespace orvex::framework::http
