/*
 * Sorts URIs by prefix and decodes what follows the origin's root into a page or an asset target.
 * The page and navigation checks build on parse_app_uri, so a malformed escape makes them refuse
 * too. page_uri goes the other way, from file name to URI.
 */
#include "framework/gtk/app_uri.hpp"

#include "framework/local_files.hpp"

#include <glib.h>

#include <array>

namespace orvex::framework::gtk {

namespace {

// The closing slash keeps a longer host name that merely begins with "localhost" from matching.
constexpr std::string_view kRoot = "orvex://localhost/";
constexpr std::string_view kAssetDir = "asset/";


std::string_view without_query(std::string_view uri) {
  return uri.substr(0, uri.find_first_of("?#"));
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<AppTarget> parse_app_uri(std::string_view uri) {
  if (!uri.starts_with(kRoot)) return std::nullopt;
  // The query is cut off before decoding, so an escaped "?" or "#" stays part of the name.
  const auto rest = without_query(uri.substr(kRoot.size()));
  if (rest.starts_with(kAssetDir)) {
    auto path = percent_decode(rest.substr(kAssetDir.size()));
    if (!path || !path->starts_with('/')) return std::nullopt;
    return AssetTarget{std::move(*path)};
  }
  auto file = percent_decode(rest);
  if (!file) return std::nullopt;
  return PageTarget{std::move(*file)};
}

std::string page_uri(std::string_view file) {
  // "/" is left unescaped so that folders remain separate segments; the temporary string supplies
  // the terminator GLib needs.
  char* escaped = g_uri_escape_string(std::string(file).c_str(), "/", FALSE);
  std::string uri = std::string(kRoot) + escaped;
  g_free(escaped);
  return uri;
}

// For example, "index.html?a=1#top" with the reason "crash" becomes "index.html?ended=crash#top".
std::string with_end_reason(std::string_view uri, std::string_view reason) {
  const auto hash = uri.find('#');
  const auto fragment = hash == std::string_view::npos ? std::string_view() : uri.substr(hash);
  return std::string(without_query(uri)) + "?ended=" + std::string(reason) + std::string(fragment);
}

bool is_app_page(std::string_view uri) {
  auto target = parse_app_uri(uri);
  return target && std::holds_alternative<PageTarget>(*target);
}

// The four prefixes match in any letter case, while the application's own root must match exactly.
bool may_start_navigation(std::string_view uri) {
  if (parse_app_uri(uri)) return true;
  static constexpr std::array<std::string_view, 4> kAllowed = {"about:blank", "about:srcdoc", "data:", "blob:"};
  for (auto prefix : kAllowed) {
    if (!starts_with_ascii_nocase(uri, prefix)) continue;
    // "about:blank" must be exactly that (a query or fragment may follow).
    if (prefix.starts_with("about:") && uri.size() > prefix.size() && uri[prefix.size()] != '?' &&
        uri[prefix.size()] != '#')
      continue;
    return true;
  }
  return false;
}

bool is_web_uri(std::string_view uri) {
  return starts_with_ascii_nocase(uri, "http://") || starts_with_ascii_nocase(uri, "https://");
}

bool may_show_in_main_frame(std::string_view uri) { return is_app_page(uri); }

}  // namespace orvex::framework::gtk
