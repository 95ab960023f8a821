#pragma once
// Camera access for the pages of the desktop host: the application's own pages may open
// the camera (video only: no microphone, no screen), any other page may not. The
// decision is a pure function of the window's current page address and what is asked;
// connect_media_permission applies it to a window's web view. UI thread only.
//
// WebKit's request does not name the frame that asks. The engine lets a frame ask only
// when its permissions policy allows the camera there: the window's own page and frames of
// its origin (the application's pages; a local file is served sandboxed, so of no origin),
// and frames that their element's `allow` list gives the camera. The frames of the pages'
// browser layers are given none (autoplay, encrypted media, clipboard writes and full
// screen only), so their pages' requests never reach this rule.
#include <string_view>

namespace orvex::framework::gtk {

struct WebWindow;

struct MediaAsk {
  bool video = false;
  bool audio = false;
  bool display = false;  // the screen or a window, not a camera
};

bool may_open_media(std::string_view page_uri, const MediaAsk& ask);

// Turns the web view's media streams on (with WebKit's mock devices when `mock_devices`,
// for tests) and answers its media permission requests with may_open_media.
void connect_media_permission(WebWindow& window, bool mock_devices);

}  // namespace orvex::framework::gtk
