// orvex://localhost/<file>: the App's embedded pages; orvex://localhost/asset/<path>:
// local files, with byte ranges so media can seek; POST orvex://localhost/invoke/<command>:
// a page's call with bytes (invoke_request.cpp).
#include <cstring>
#include <memory>

#include "framework/app.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/callback_edge.hpp"
#include "framework/content_policy.hpp"
#include "framework/gtk/file_answer.hpp"
#include "framework/gtk/host_state.hpp"
#include "framework/gtk/slice_stream.hpp"
#include "framework/not_found_page.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

// Answers the page's requests for the app's scheme: handle_scheme_request passes each one to
// answer_request, which picks a command call, an embedded page or a local file by method and
// address. Page and file answers end in this function, which builds the WebKit response from a
// status, headers and a stream of known length. It uses up the caller's reference to the stream,
// so a caller must not touch the stream afterwards. If answering fails, fail() ends the request
// with an error instead.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           GInputStream* stream, gint64 length, const Headers& headers) {
  auto* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
  // Appended, not replaced, so a name listed twice is sent twice; Content-Type belongs in its own
  // argument, not in this list.
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// For answers already in memory. The body is copied, so the view only has to live until this
// returns, and `no-store` is added to whatever headers the caller gives.
void finish_scheme_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                         std::string_view body, Headers headers) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  headers.emplace_back("Cache-Control", "no-store");
  finish_scheme_request(request, status, content_type, stream, static_cast<gint64>(body.size()), headers);
}

namespace {

constexpr auto finish = finish_scheme_request;

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  std::string_view body, Headers headers = {}) {
  finish_scheme_bytes(request, status, content_type, body, std::move(headers));
}

void not_found(WebKitURISchemeRequest* request) {
  finish_bytes(request, 404, "text/html; charset=utf-8", kNotFoundPage);
}

// Looks the file up among the embedded assets; an unknown name gets the 404 page.
void serve_page(HostState& host, WebKitURISchemeRequest* request, const std::string& file) {
  auto asset = host.app.context().assets.get(file);
  if (!asset) return not_found(request);
  std::string_view body(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  Headers headers;
  // Only HTML carries the policy, and only when the configuration asks for one. The nonce is drawn
  // anew for each response, so it must not be cached or shared between answers.
  if (asset->mime.starts_with("text/html") && host.app.context().config.content_policy) {
    // The bridge arrives as user scripts, so no inline line of ours needs the nonce.
    std::unique_ptr<gchar, decltype(&g_free)> nonce(g_uuid_string_random(), &g_free);
    headers.emplace_back("Content-Security-Policy", page_content_policy(nonce.get(), "", host.app.context().config.hosted_project.url));
  }
  finish_bytes(request, 200, asset->mime, body, std::move(headers));
}

// None means the request has no Range header, which is not the same as an empty one. The view
// points into the request's own headers, so use it only while the request is alive.
std::optional<std::string_view> range_header(WebKitURISchemeRequest* request) {
  auto* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  if (!range) return std::nullopt;
  return std::string_view(range);
}

void serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  auto answer = answer_file(path, range_header(request));
  if (answer.status == 404) return not_found(request);
  // An answer without a descriptor has no content to stream, but its status and headers still
  // reach the page.
  if (answer.fd < 0) return finish_bytes(request, answer.status, answer.content_type, "", answer.headers);
  // `end` is exclusive: first 100 and end 300 give 200 bytes, the last one at offset 299. The
  // length must match what the stream delivers.
  auto length = static_cast<gint64>(answer.end - answer.first);
  // release_fd hands the descriptor to the stream, which closes it.
  auto* stream = make_slice_stream(answer.release_fd(), answer.first, answer.end);
  finish(request, answer.status, answer.content_type, stream, length, answer.headers);
}

bool is_method(WebKitURISchemeRequest* request, const char* name) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method != nullptr && std::strcmp(method, name) == 0;
}

// A request without a method counts as a read; is_method alone would answer false for it.
bool is_read(WebKitURISchemeRequest* request) {
  return webkit_uri_scheme_request_get_http_method(request) == nullptr || is_method(request, "GET") ||
         is_method(request, "HEAD");
}

// The command a page's call posted to orvex://localhost/invoke/<command> names; none for
// any other address.
std::optional<std::string> invoked_command(const std::optional<AppTarget>& target) {
  const auto* page = target ? std::get_if<PageTarget>(&*target) : nullptr;
  constexpr std::string_view kInvoke = "invoke/";
  // `invoke/save` gives `save`; a bare `invoke/` names no command and gives none, as does an asset
  // address or one that could not be parsed.
  if (!page || !page->file.starts_with(kInvoke) || page->file.size() == kInvoke.size()) return std::nullopt;
  return page->file.substr(kInvoke.size());
}

void answer_request(HostState& host, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto target = parse_app_uri(uri ? uri : "");
  // POST is sorted out before the target is checked, so a POST to anything but a command gets 405,
  // even where a GET of the same address would get 404.
  if (is_method(request, "POST")) {
    if (auto command = invoked_command(target)) return answer_invoke_request(host, request, *command);
    return finish_bytes(request, 405, "text/plain; charset=utf-8", "method not allowed", {{"Allow", "GET, HEAD"}});
  }
  if (!is_read(request))
    return finish_bytes(request, 405, "text/plain; charset=utf-8", "method not allowed", {{"Allow", "GET, HEAD"}});
  if (!target) return not_found(request);
  if (auto* page = std::get_if<PageTarget>(&*target)) return serve_page(host, request, page->file);
  // The target is known to be set and not a page here, which leaves the asset alternative.
  serve_asset(request, std::get<AssetTarget>(*target).path);
}

void fail(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be answered");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// `host_state` must point to a HostState that is alive for the call. The second function is the
// fallback that finishes the request, so the page is not left waiting for an answer.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer host_state) {
  auto& host = *static_cast<HostState*>(host_state);
  at_edge(log::target::gtk_host, "a request of the page", [&] { answer_request(host, request); }, [&] { fail(request); });
}

}  // namespace orvex::framework::gtk
