// Which pages of the desktop host may open the camera, and for what.
#include <gtest/gtest.h>

#include "framework/gtk/media_permission.hpp"

namespace orvex::framework::gtk {
namespace {

TEST(MediaPermission, OnlyTheAppsOwnPagesGetTheCameraAndNothingElse) {
  struct Case {
    const char* uri;
    MediaAsk ask;
    bool allowed;
  };
  const MediaAsk camera{true, false, false};
  const Case cases[] = {
      {"orvex://localhost/index.html", camera, true},
      {"orvex://localhost/index.html?x=1#rec", camera, true},
      {"orvex://localhost/overlay.html", camera, true},
      {"orvex://localhost/index.html", {true, true, false}, false},   // camera with microphone
      {"orvex://localhost/index.html", {false, true, false}, false},  // microphone alone
      {"orvex://localhost/index.html", {false, false, true}, false},  // the screen
      {"orvex://localhost/index.html", {true, false, true}, false},
      {"orvex://localhost/index.html", {}, false},
      {"orvex://localhost/asset/%2Fhome%2Fa.html", camera, false},  // a local file is no page of the app
      {"https://example.com/", camera, false},
      {"http://127.0.0.1:8080/index.html", camera, false},
      {"orvex://evil/index.html", camera, false},
      {"data:text/html,<p>x</p>", camera, false},
      {"about:blank", camera, false},
      {"", camera, false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_media(c.uri, c.ask), c.allowed) << c.uri;
}

}  // namespace
}  // namespace orvex::framework::gtk
