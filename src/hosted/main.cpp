// orvex-hosted: the hosted project's stand-in for tests and offline runs. A libsoup
// server on 127.0.0.1 in front of a PostgreSQL database (schema.sql) that enforces who
// may read and write what. Everything runs on the main thread's GLib loop, one request
// at a time; nothing thrown in a handler crosses back into libsoup.
//
//   orvex-hosted --db CONNINFO --storage DIR [--port N] [--port-file PATH] [--key KEY]
//                [--test-switches]
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "framework/callback_edge.hpp"
#include "framework/gobject_ptr.hpp"
#include "hosted/bodies.hpp"
#include "hosted/service.hpp"
#include "hosted/workers.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/replace_file.hpp"

namespace {

using namespace orvex;
using hosted::Request;
using hosted::Response;

constexpr std::string_view kLog = "orvex-hosted";
constexpr const char* kAllowMethods = "GET, POST, PATCH, PUT, DELETE, OPTIONS";
// Entries are lower case with a comma and a space between them, because allowed_headers()
// lower-cases the request's list and finds an entry's edges by those two characters.
constexpr const char* kAllowHeaders =
    "apikey, authorization, content-type, prefer, x-upsert, x-client-info, range, accept, accept-profile, "
    "content-profile, cache-control";

// The app's pages: the http host's names under orvex.localhost (any port) and the
// desktop host's orvex://localhost.
bool allowed_origin(std::string_view origin) {
  if (origin == "orvex://localhost") return true;
  std::string text(origin);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  // The host must be the name itself or end in a dot and the name: app.orvex.localhost passes,
  // myorvex.localhost does not. An Origin carries no path, so even a lone "/" after the host is
  // refused; the port is left unchecked.
  const bool ok = scheme == "http" && (host == "orvex.localhost" || host.ends_with(".orvex.localhost")) &&
                  g_uri_get_userinfo(uri) == nullptr && path.empty() && g_uri_get_query(uri) == nullptr;
  g_uri_unref(uri);
  return ok;
}

// Splits the comma-separated list and looks each trimmed name up in kAllowHeaders as a whole
// entry; one unknown name refuses the whole list. An empty list passes, as it holds no name to
// refuse.
bool allowed_headers(std::string_view requested) {
  std::string list(requested);
  std::transform(list.begin(), list.end(), list.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view allowed = kAllowHeaders;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto name = std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
      bool found = false;
      std::size_t pos = 0;
      // A match counts only between the start or a space and a comma or the end. "x-up" is found
      // inside "x-upsert", but the next character is "s", so the search moves on by one character,
      // finds nothing more and the list is refused.
      while ((pos = allowed.find(name, pos)) != std::string_view::npos) {
        const bool head = pos == 0 || allowed[pos - 1] == ' ';
        const bool tail = pos + name.size() == allowed.size() || allowed[pos + name.size()] == ',';
        if (head && tail) {
          found = true;
          break;
        }
        ++pos;
      }
      if (!found) return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Passed as user data to both libsoup handlers and kept in each Pending. It points to locals of
// main(), which must live as long as the loop can still call a handler.
struct Program {
  hosted::Service* service;
  hosted::Bodies* bodies;
  hosted::Workers* workers;
};

// Copies the service's answer into libsoup's message. SOUP_MEMORY_COPY is needed because `r` is a
// local of answer() and is gone before libsoup writes the body.
void set_response(SoupServerMessage* msg, const Response& r) {
  auto* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : r.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  const bool empty = r.body.empty() && (r.status == 204 || r.status == 302);
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  if (empty) {
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_COPY, nullptr, 0);
    return;
  }
  std::string type = r.content_type;
  if (type == "application/json") type += "; charset=utf-8";
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

// The request line and headers of `msg`.
Request head_of(SoupServerMessage* msg) {
  Request request;
  request.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  request.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) request.query = q;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char *name, *value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [it, fresh] = request.headers.emplace(lower, value);
    // A repeated header becomes one value in order of arrival: two Prefer lines "a" and "b" end as
    // "a, b".
    if (!fresh) it->second += std::string(", ") + value;
  }
  return request;
}

// Moves the body that on_early() had gathered into the request. take() throws when it did not
// arrive whole, and that throw goes up to the at_edge() in on_request().
Request request_of(SoupServerMessage* msg) {
  Request request = head_of(msg);
  if (auto collected = hosted::Bodies::take(msg)) {
    request.body = std::move(*collected);
    return request;
  }
  // Reached when on_early() did not start a collection, as for a request without a body or with a
  // length of 0; libsoup's own body is used then.
  auto* body = soup_server_message_get_request_body(msg);
  if (body) {
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    request.body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  return request;
}

// A preflight: answered here, never by the service.
void preflight(SoupServerMessage* msg, const Request& request) {
  const auto* origin = request.header("origin");
  const auto* method = request.header("access-control-request-method");
  const auto* wanted = request.header("access-control-request-headers");
  const std::string methods = kAllowMethods;
  const bool ok = origin && allowed_origin(*origin) && method && !method->empty() &&
                  methods.find(*method) != std::string::npos && (!wanted || allowed_headers(*wanted));
  auto* headers = soup_server_message_get_response_headers(msg);
  // Set before the verdict is acted on, so a cache keeps refusals as well as approvals apart by
  // origin.
  soup_message_headers_replace(headers, "Vary", "Origin");
  if (!ok) {
    soup_server_message_set_status(msg, 403, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "CORS request refused", 20);
    return;
  }
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin->c_str());
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods", kAllowMethods);
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers", kAllowHeaders);
  soup_message_headers_replace(headers, "Access-Control-Max-Age", "600");
  soup_server_message_set_status(msg, 204, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_COPY, nullptr, 0);
}

// For an origin that is not allowed the answer still goes out, but without
// Access-Control-Allow-Origin, so a browser keeps it from the page. Vary is sent either way.
void cors_headers(SoupServerMessage* msg, const Request& request) {
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Vary", "Origin");
  const auto* origin = request.header("origin");
  if (!origin || !allowed_origin(*origin)) return;
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin->c_str());
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

// A paused request waiting for the loop. It holds its own reference to the message, and
// `injected`, when set, stands in for the service's answer. Its raw pointer travels through a GLib
// source until on_delay_over() takes ownership.
struct Pending {
  Program* program;
  framework::GObjectPtr<SoupServerMessage> msg;
  Request request;
  std::optional<Response> injected;
};

// The common end of the direct, delayed and worker paths. An injected answer skips handle() but
// gets the same CORS headers and is recorded too.
void answer(Program& program, SoupServerMessage* msg, const Request& request, const std::optional<Response>& injected) {
  const Response r = injected ? *injected : program.service->handle(request);
  set_response(msg, r);
  cors_headers(msg, request);
  program.service->record(request, r.status);
}

gboolean on_delay_over(gpointer data) {
  // Ownership ends the raw pointer's journey here: the Pending and its message reference go on
  // return, so the source must run once, which G_SOURCE_REMOVE ensures.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  framework::at_edge(kLog, "delayed request",
                     [&] { answer(*pending->program, pending->msg.get(), pending->request, pending->injected); });
  // Stands outside the edge, so a throw while answering still lets libsoup go on with the message
  // instead of leaving it paused.
  soup_server_message_unpause(pending->msg.get());
  return G_SOURCE_REMOVE;
}

// Sign-up and password sign-in go to the workers; the answer comes back to the loop.
void answer_from_workers(Program& program, SoupServerMessage* msg, Request request, hosted::AccountWork work) {
  // Without the pause libsoup would send the response as soon as on_request() returns, before the
  // work is done.
  soup_server_message_pause(msg);
  auto* pending = new Pending{&program, framework::GObjectPtr<SoupServerMessage>(
                                            static_cast<SoupServerMessage*>(g_object_ref(msg))),
                              std::move(request), std::nullopt};
  // The callback touches the Pending and g_idle_add(), which may be called from any thread; the
  // message itself is written later, by on_delay_over() on the loop.
  const bool queued = program.workers->run(std::move(work), [pending](Response r) {
    pending->injected = std::move(r);
    g_idle_add(on_delay_over, pending);
  });
  // Work that was not queued gets the busy answer through the same idle source, because the
  // message is already paused and needs the unpause at the end of on_delay_over().
  if (!queued) {
    pending->injected = hosted::Service::busy();
    g_idle_add(on_delay_over, pending);
  }
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  const bool threw = framework::at_edge(kLog, "request", [&] {
    auto request = request_of(msg);
    // Preflights leave first, so they are neither delayed by an injection nor recorded.
    if (request.method == "OPTIONS") return preflight(msg, request);
    auto injection = program.service->injection_for(request);
    // The delay's count is handed to g_timeout_add(), which reads it as milliseconds. The request
    // leaves this function here, so a delayed one is answered on the loop and does not reach the
    // workers.
    if (injection.delay.count() > 0) {
      soup_server_message_pause(msg);
      auto* pending = new Pending{&program, framework::GObjectPtr<SoupServerMessage>(
                                                static_cast<SoupServerMessage*>(g_object_ref(msg))),
                                  std::move(request), std::move(injection.answer)};
      g_timeout_add(static_cast<guint>(injection.delay.count()), on_delay_over, pending);
      return;
    }
    // With an injected answer the account work is not even looked for, so the answer replaces the
    // work rather than following it.
    if (!injection.answer) {
      if (auto work = program.service->account_work(request))
        return answer_from_workers(program, msg, std::move(request), std::move(*work));
    }
    answer(program, msg, request, injection.answer);
  });
  // The throw may have come before a status was set, so one is given here.
  if (threw) soup_server_message_set_status(msg, 500, nullptr);
}

// Judges a request with a body from its head (length, key, token, room among the bodies
// in flight) and refuses it before a byte of the body is read; else gathers the body.
void on_early(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  framework::at_edge(kLog, "request head", [&] {
    auto* headers = soup_server_message_get_request_headers(msg);
    const auto encoding = soup_message_headers_get_encoding(headers);
    // Neither a Content-Length nor chunked encoding means there is no body to judge, and the
    // request goes on to on_request().
    if (encoding != SOUP_ENCODING_CONTENT_LENGTH && encoding != SOUP_ENCODING_CHUNKED) return;
    const auto head = head_of(msg);
    const auto declared = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    std::optional<Response> refusal;
    // A chunked body states no length in its head, so it could be neither screened by size nor
    // gathered in one allocation; it gets 411.
    if (encoding == SOUP_ENCODING_CHUNKED) refusal = Response{411, "text/plain", {}, "Length Required"};
    else if (declared == 0) return;
    else refusal = program.service->screen(head, declared);
    // Comes after screen() has passed, so a request refused there takes no room from the bodies in
    // flight.
    if (!refusal && !program.bodies->collect(msg, declared))
      refusal = hosted::Service::busy();
    if (!refusal) return;
    hosted::HeadAnswer answer{refusal->status, refusal->content_type, std::move(refusal->body), std::move(refusal->headers)};
    if (answer.content_type == "application/json") answer.content_type += "; charset=utf-8";
    // This answer bypasses set_response() and cors_headers(), so the charset and the CORS headers
    // are built again here; a change to those functions has to be carried over.
    answer.headers.emplace_back("Vary", "Origin");
    if (const auto* origin = head.header("origin"); origin && allowed_origin(*origin)) {
      answer.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      answer.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    }
    hosted::refuse_unread(msg, std::move(answer));
  });
}

// g_unix_signal_add() runs this as an ordinary source of the loop, not inside the signal handler,
// so calling GLib is allowed.
gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

struct Options {
  std::string db, storage, port_file, key;
  // Port 0 is accepted too: the system then picks a free port, which main() reads back after
  // listening.
  int port = 54321;
  bool test_switches = false;
};

// Reads the environment first, so that an option on the command line overrides it. An unknown
// option, a missing value or a bad port gives nullopt, which main() answers with the usage text.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.db = runtime::env_text("ORVEX_HOSTED_DB");
  o.key = runtime::env_text("SUPABASE_KEY");
  if (o.key.empty()) o.key = ORVEX_SUPABASE_KEY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument by advancing the loop's own index, so a value is not read again as
    // an option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--test-switches") {
      o.test_switches = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--db") o.db = *v;
    else if (a == "--storage") o.storage = *v;
    else if (a == "--port-file") o.port_file = *v;
    else if (a == "--key") o.key = *v;
    else if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v->c_str(), &end, 10);
      // The whole text must be a number: "80x" stops at "x" and is refused. The range is checked
      // on the long, before it is narrowed to int.
      if (*end != '\0' || p < 0 || p > 65535) return std::nullopt;
      o.port = static_cast<int>(p);
    } else {
      return std::nullopt;
    }
  }
  if (o.db.empty() || o.storage.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: orvex-hosted --db CONNINFO --storage DIR [--port N] [--port-file PATH] [--key KEY] "
               "[--test-switches]\n");
    return 2;
  }
  auto db = hosted::PgConnection::open(options->db);
  if (!db) {
    log::error(kLog, "cannot connect to the database: {}", db.error());
    return 1;
  }
  auto catalogue = hosted::Catalogue::read(*db);
  if (!catalogue) {
    log::error(kLog, "cannot read the catalogue: {}", catalogue.error().message);
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(options->storage, ec);
  // Takes over the open connection, so `db` must not be used below; the workers are given the
  // connection string instead.
  hosted::Service service(std::move(*db), std::move(*catalogue),
                          hosted::ServiceOptions{options->key, options->storage, options->test_switches});
  hosted::Bodies bodies(hosted::BodyRules::from_environment());
  hosted::Workers workers(options->db, 2, 64);
  Program program{&service, &bodies, &workers};

  // Declared after the program and what it points to, so the server is destroyed before them.
  framework::GObjectPtr<SoupServer> server(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "orvex-hosted", nullptr)));
  // A null path covers all paths. The early handler runs once the head is in and before the body;
  // on_request() runs after the body.
  soup_server_add_early_handler(server.get(), nullptr, on_early, &program, nullptr);
  soup_server_add_handler(server.get(), nullptr, on_request, &program, nullptr);
  framework::GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  framework::GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(options->port)));
  GError* error = nullptr;
  if (!soup_server_listen(server.get(), address.get(), static_cast<SoupServerListenOptions>(0), &error)) {
    log::error(kLog, "cannot listen on 127.0.0.1:{}: {}", options->port, error->message);
    g_error_free(error);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server.get());
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : options->port;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  log::info(kLog, "orvex-hosted listening on http://127.0.0.1:{}{}", port,
            options->test_switches ? " (test switches on)" : "");
  // Written after listening has succeeded, so whoever waits for the file finds the port already
  // open.
  if (!options->port_file.empty()) {
    if (auto written = runtime::replace_file(options->port_file, std::to_string(port)); !written) {
      log::error(kLog, "cannot write {}: {}", options->port_file, written.error().message());
      return 1;
    }
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  log::info(kLog, "orvex-hosted stopped");
  log::flush();
  return 0;
}
