/*
 * Answers requests for a window's files and for the bridge script. serve_window_file splits and
 * decodes the path, looks up the window and then the asset, and hands both on to send_asset, which
 * sends HTML through send_page and other types unchanged. send_page makes one nonce per response
 * and gives it to both the script tags and the Content-Security-Policy header; the two must match
 * or the browser blocks the tags.
 */
#include "framework/http/pages.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/content_policy.hpp"
#include "framework/framework_files.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/message.hpp"

namespace orvex::framework::http {

namespace {

// Changes ASCII letters only, byte for byte, so an offset found in the copy is valid in the
// original text; insert_position relies on that.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return g_ascii_tolower(c); });
  return out;
}

// The label as a JS string literal that cannot end the <script> element.
std::string script_string(std::string_view label) {
  // By default dump throws on invalid UTF-8; the replace handler substitutes U+FFFD instead.
  auto json = nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

// A tag that is never closed yields the text's length, so the result is a valid offset for substr.
std::size_t after_tag(const std::string& lower, std::size_t open) {
  auto close = lower.find('>', open);
  return close == std::string::npos ? lower.size() : close + 1;
}

// Where the tags go: after the <head> tag, else after a leading doctype, else 0.
std::size_t insert_position(std::string_view html) {
  auto lower = lowercase(html);
  for (auto at = lower.find("<head"); at != std::string::npos; at = lower.find("<head", at + 1)) {
    // The character after "<head" tells the tag from longer names: "<header>" has 'e' there and is
    // passed over. Text that ends right after "<head" counts as a match.
    char next = at + 5 < lower.size() ? lower[at + 5] : '>';
    if (next == '>' || next == '/' || g_ascii_isspace(next)) return after_tag(lower, at);
  }
  auto start = lower.find_first_not_of(" \t\r\n");
  // For "<!doctype html><p>" this returns 15, just before the <p>.
  if (start != std::string::npos && lower.compare(start, 9, "<!doctype") == 0) return after_tag(lower, start);
  return 0;
}

// An application page gets the bridge and its content-security policy with a fresh nonce.
void send_page(SoupServerMessage* msg, const runtime::Asset& asset, std::string_view body, std::string_view label,
               const AppConfig& config) {
  auto nonce = make_token();
  if (!nonce) return respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nonce.error());
  respond(msg, SOUP_STATUS_OK, asset.mime,
          inject_bridge(body, label, *nonce, hosted_project_script(config.hosted_project)));
  if (!config.content_policy) return;
  auto* headers = soup_server_message_get_response_headers(msg);
  auto host = request_header(msg, "Host").value_or("");
  auto policy = page_content_policy(*nonce, "ws://" + std::string(host), config.hosted_project.url);
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
}

void send_asset(SoupServerMessage* msg, const runtime::Asset& asset, std::string_view label, const AppConfig& config) {
  std::string_view body(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  if (asset.mime.starts_with("text/html")) return send_page(msg, asset, body, label, config);
  respond(msg, SOUP_STATUS_OK, asset.mime, body);
}

}  // namespace

std::string inject_bridge(std::string_view html, std::string_view label, std::string_view nonce,
                          std::string_view start_line) {
  const std::string open = "<script nonce=\"" + std::string(nonce) + "\"";
  // The inline script comes first, so the window's globals and start_line have run before the
  // bridge loads. start_line goes in unescaped and must already be script text.
  auto tags = open + ">window.__ORVEX_WINDOW__=" + script_string(label) +
              ";window.__ORVEX_TRANSPORT__=\"websocket\";" + std::string(start_line) + "</script>" + open + " src=\"" + std::string(kBridgePath) +
              "\"></script>";
  auto at = insert_position(html);
  std::string out;
  out.reserve(html.size() + tags.size());
  out.append(html.substr(0, at)).append(tags).append(html.substr(at));
  return out;
}

void serve_window_file(App& app, SoupServerMessage* msg, std::string_view rest) {
  auto slash = rest.find('/');
  // The split at the slash comes before decoding, so an encoded %2F inside a label does not end
  // it.
  auto label = percent_decode(rest.substr(0, slash));
  auto state = label ? app.window_state(*label) : std::nullopt;
  if (!state) return not_found(msg);
  if (slash == std::string_view::npos) {  // "/w/main": relative links need the slash
    // From "/w/main" a link to app.js would resolve to "/w/app.js". The label is reused still
    // encoded, and the query is kept because page_url puts the token there.
    std::string location = "/w/" + std::string(rest) + "/";
    if (auto query = request_query(msg); !query.empty()) location.append("?").append(query);
    return see_other(msg, location);
  }
  auto file = percent_decode(rest.substr(slash + 1));
  if (!file) return not_found(msg);
  // "/w/main/" leaves the file name empty, which selects the page configured for that window.
  auto asset = app.context().assets.get(file->empty() ? state->config.page : *file);
  if (!asset) return not_found(msg);
  send_asset(msg, *asset, *label, app.context().config);
}

void serve_bridge(SoupServerMessage* msg) {
  auto asset = framework_assets().get("/bridge.js");
  if (!asset) return not_found(msg);
  std::string_view body(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  respond(msg, SOUP_STATUS_OK, asset->mime, body);
}

}  // namespace orvex::framework::http
