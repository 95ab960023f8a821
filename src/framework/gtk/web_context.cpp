// The one web context every window shares: persistent page storage and cache under
// the user's data and cache folders, and the application's "orvex" scheme.
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

GObjectPtr<WebKitWebContext> make_web_context(HostState& host, const ContextDirs& dirs) {
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", dirs.data.c_str(), "base-cache-directory", dirs.cache.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));

  const std::string scheme(kScheme);
  auto* security = webkit_web_context_get_security_manager(context.get());
  // A secure context for the pages (clipboard, camera), and same-origin fetches of it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Only pages of the scheme itself may show its addresses: a page or frame of any other
  // origin (opaque ones included) gets neither the application's files nor, through
  // them, local files. Storage and media are untouched (registering the scheme as local
  // would be the blunt form, and keeps pages from their own local files).
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), handle_scheme_request, &host, nullptr);
  log::info(log::target::gtk_host, "web view data in {}, cache in {}", dirs.data.string(), dirs.cache.string());
  return context;
}

}  // namespace orvex::framework::gtk
