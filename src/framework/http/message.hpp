#pragma once
// Small helpers over libsoup's server messages, shared by the request handlers.
#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/local_files.hpp"  // percent_decode, parse_number

namespace orvex::framework::http {

// A request header, or none.
std::optional<std::string_view> request_header(SoupServerMessage* msg, const char* name);
// The request path and query as sent (still percent-encoded; the server keeps raw paths).
std::string_view request_path(SoupServerMessage* msg);
std::string_view request_query(SoupServerMessage* msg);
// True for GET and HEAD.
bool is_read(SoupServerMessage* msg);
// True when the body is a form (multipart/form-data).
bool is_form(SoupServerMessage* msg);

// Sets status and body (copied). Every answer is marked Cache-Control: no-store.
void respond(SoupServerMessage* msg, guint status, std::string_view mime, std::string_view body);
void respond_json(SoupServerMessage* msg, guint status, std::string_view json);
void respond_text(SoupServerMessage* msg, guint status, std::string_view text);
// 303 to a path of this server (a relative Location, so the browser keeps its host name).
void see_other(SoupServerMessage* msg, const std::string& location);
void not_found(SoupServerMessage* msg);
void forbidden(SoupServerMessage* msg);

// The decoded value of the first `key=` in a query string.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// The query without its `key=` parameters.
std::string query_without(std::string_view query, std::string_view key);

}  // namespace orvex::framework::http
