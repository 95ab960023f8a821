// The desktop host's answer to a page asking for the camera (see media_permission.hpp).
#include "framework/gtk/media_permission.hpp"

#include "framework/callback_edge.hpp"
#include "framework/gtk/app_uri.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

namespace {

// Requests other than media (notifications, geolocation, ...) are left to WebKit, which
// refuses what no handler allows.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  // FALSE lets the signal go on to WebKit's default handling.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto& w = *static_cast<WebWindow*>(data);
  // The second function supplies the answer if the first one fails, so an error while deciding
  // ends in a refusal.
  const bool allowed = at_edge(
      log::target::gtk_host, "a media permission request",
      [&] {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const char* uri = webkit_web_view_get_uri(view);
        const MediaAsk ask{webkit_user_media_permission_is_for_video_device(media) != FALSE,
                           webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                           webkit_user_media_permission_is_for_display_device(media) != FALSE};
        // The null test comes first because a string_view cannot be built from a null pointer.
        const bool ok = uri != nullptr && may_open_media(uri, ask);
        if (!ok)
          log::warn(log::target::gtk_host, "window `{}`: refused media access ({}{}{}) for {}", w.label,
                    ask.video ? "camera " : "", ask.audio ? "microphone " : "", ask.display ? "screen " : "",
                    uri ? uri : "(no page)");
        return ok;
      },
      [] { return false; });
  // Each media request is answered here, one way or the other, and TRUE then stops further
  // handling.
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

// A request is granted or refused as a whole, so one for camera and microphone together is
// refused, not reduced to the camera.
bool may_open_media(std::string_view page_uri, const MediaAsk& ask) {
  return ask.video && !ask.audio && !ask.display && is_app_page(page_uri);
}

// The handler keeps a plain pointer to the window, which therefore must outlive the connection.
// Media streams are off in WebKitGTK's default settings, and without them a page could not ask for
// the camera at all.
void connect_media_permission(WebWindow& w, bool mock_devices) {
  auto* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (mock_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission_request), &w);
}

}  // namespace orvex::framework::gtk
