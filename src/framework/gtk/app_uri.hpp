#pragma once
// The application's one origin in the desktop host, "orvex://localhost": its pages
// (orvex://localhost/<file of the embedded table>) and local files
// (orvex://localhost/asset/<percent-encoded absolute path>), and which navigations a
// web view may make.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvex::framework::gtk {

inline constexpr std::string_view kScheme = "orvex";
inline constexpr std::string_view kOrigin = "orvex://localhost";

struct PageTarget {
  std::string file;  // decoded, without the leading "/", e.g. "index.html"
};
struct AssetTarget {
  std::string path;  // decoded absolute path
};
using AppTarget = std::variant<PageTarget, AssetTarget>;

// What a URI of the application's origin names; none for another origin, a
// malformed escape or an asset path that is not absolute. Query and fragment are
// ignored.
std::optional<AppTarget> parse_app_uri(std::string_view uri);

// "orvex://localhost/<file>", each path segment percent-encoded.
std::string page_uri(std::string_view file);

// A page of the application (not a local file).
bool is_app_page(std::string_view uri);

// `uri` with its query replaced by "ended=<reason>" and its fragment kept: the address a
// window's page is loaded at again after its web process ended, so the page learns at boot
// why it was.
std::string with_end_reason(std::string_view uri, std::string_view reason);

// Whether a frame (top or nested) may load this URI: the application's origin and
// content made by the page itself (about:blank, about:srcdoc, data:, blob:). Any
// other origin is refused.
bool may_start_navigation(std::string_view uri);

// An http or https address (any case of the scheme): a web page a frame may show once the
// window's top frame is held to the application's pages (top_frame_filter.cpp).
bool is_web_uri(std::string_view uri);

// Whether the top frame may show this document: the application's pages only.
bool may_show_in_main_frame(std::string_view uri);

}  // namespace orvex::framework::gtk
