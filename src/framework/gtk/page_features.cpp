// Switching on the web view features the pages need (see page_features.hpp).
#include "framework/gtk/page_features.hpp"

#include <memory>
#include <string>

#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// Matches each wanted identifier against the features the running WebKit reports, switches the
// matches on in the view's settings and counts them. The deleter ties the feature list to the
// scope of enable_page_features.
struct FeatureListFree {
  void operator()(WebKitFeatureList* list) const { webkit_feature_list_unref(list); }
};

}  // namespace

int enable_page_features(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const std::unique_ptr<WebKitFeatureList, FeatureListFree> all(webkit_settings_get_all_features());
  // A null list counts as length 0, so every wanted feature takes the not-found branch.
  const gsize count = all ? webkit_feature_list_get_length(all.get()) : 0;
  int enabled = 0;
  for (const std::string_view wanted : kPageFeatures) {
    WebKitFeature* found = nullptr;
    for (gsize i = 0; i < count && found == nullptr; ++i) {
      WebKitFeature* feature = webkit_feature_list_get(all.get(), i);
      const char* id = webkit_feature_get_identifier(feature);
      // Only borrowed from the list, so it must be used while `all` lives.
      if (id != nullptr && wanted == id) found = feature;
    }
    if (found == nullptr) {
      log::warn(log::target::gtk_host, "this WebKit has no feature `{}`; pages go without it", wanted);
      continue;
    }
    webkit_settings_set_feature_enabled(settings, found, TRUE);
    ++enabled;
  }
  return enabled;
}

}  // namespace orvex::framework::gtk
