#pragma once
// WebKit features that the application's pages rely on but that WebKitGTK leaves off by
// default (for now: the 2D canvas's `filter`, which the editor's compositor draws with).
// Each is looked up by its identifier in the running library's feature list, so an older
// or newer libwebkit2gtk without it still starts (the pages then detect its absence by
// drawing). UI thread only.
#include <string_view>

#include <webkit2/webkit2.h>

namespace orvex::framework::gtk {

// The identifiers switched on, in the running library's naming.
inline constexpr std::string_view kPageFeatures[] = {"CanvasFilters"};

// Turns on every feature of kPageFeatures that this library offers in the view's
// settings; answers how many it turned on (a missing one is logged once per view).
int enable_page_features(WebKitWebView* view);

}  // namespace orvex::framework::gtk
