/*
 * Reads what the request handlers ask of a libsoup server message and fills in its answer. The
 * readers return views into memory the message owns, so a view must not outlive the message or a
 * change to the part it came from. Text, JSON and error answers all go through one function that
 * sets status, body and the shared headers, while the redirect sets its own. The query helpers
 * work on plain strings and share one splitter, which compares names still percent-encoded.
 */
#include "framework/http/message.hpp"

#include <ranges>

#include "framework/not_found_page.hpp"

namespace orvex::framework::http {

namespace {

// Calls fn(param, name, raw value) for each `name=value` of a query.
template <class Fn>
void for_each_param(std::string_view query, Fn fn) {
  // Empty parts are skipped and only the first '=' separates, so "a=b=c&&d" gives a with "b=c",
  // then d with an empty value.
  for (auto part : query | std::views::split('&')) {
    std::string_view param(part.begin(), part.end());
    if (param.empty()) continue;
    auto eq = param.find('=');
    fn(param, param.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1));
  }
}

}  // namespace

std::optional<std::string_view> request_header(SoupServerMessage* msg, const char* name) {
  const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::string_view request_path(SoupServerMessage* msg) {
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  return path ? path : "";
}

std::string_view request_query(SoupServerMessage* msg) {
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  return query ? query : "";
}

bool is_read(SoupServerMessage* msg) {
  std::string_view method = soup_server_message_get_method(msg);
  return method == "GET" || method == "HEAD";
}

bool is_form(SoupServerMessage* msg) {
  // The type comes back without its parameters, so a boundary does not spoil the comparison; it is
  // null when the header is missing.
  const char* type = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
  return type != nullptr && g_ascii_strcasecmp(type, "multipart/form-data") == 0;
}

void respond(SoupServerMessage* msg, guint status, std::string_view mime, std::string_view body) {
  soup_server_message_set_status(msg, status, nullptr);
  // A string_view need not end in a null byte, which the C call below relies on.
  std::string type(mime);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
  auto* headers = soup_server_message_get_response_headers(msg);
  // Replacing rather than appending leaves one value even if a handler set this header before or
  // answers twice.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Cross-Origin-Resource-Policy", "same-origin");
}

void respond_json(SoupServerMessage* msg, guint status, std::string_view json) {
  respond(msg, status, "application/json", json);
}

void respond_text(SoupServerMessage* msg, guint status, std::string_view text) {
  respond(msg, status, "text/plain; charset=utf-8", text);
}

void see_other(SoupServerMessage* msg, const std::string& location) {
  soup_server_message_set_status(msg, SOUP_STATUS_SEE_OTHER, nullptr);
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Location", location.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
}

void not_found(SoupServerMessage* msg) {
  respond(msg, SOUP_STATUS_NOT_FOUND, "text/html; charset=utf-8", kNotFoundPage);
}

void forbidden(SoupServerMessage* msg) { respond_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden"); }

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  for_each_param(query, [&](std::string_view, std::string_view name, std::string_view value) {
    // The first match wins and later duplicates are ignored; a bare key counts as a match with an
    // empty value.
    if (!found && name == key) found = percent_decode(value);
  });
  return found;
}

std::string query_without(std::string_view query, std::string_view key) {
  std::string out;
  for_each_param(query, [&](std::string_view param, std::string_view name, std::string_view) {
    // Every parameter of that name goes, and the rest are copied undecoded: "a=1&k=x&&b=%20"
    // without k becomes "a=1&b=%20".
    if (name == key) return;
    if (!out.empty()) out += '&';
    out += param;
  });
  return out;
}

}  // namespace orvex::framework::http
