// The application's icon on every window of the desktop host: the embedded mark
// "/orvex-icon.svg" drawn at the sizes a desktop picks from (16 to 256 pixels square), as
// the default icon of GTK's windows. UI thread, once GTK is up.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <vector>

#include "runtime/assets.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/gtk/host_state.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::gtk {

void set_default_icon(const runtime::AssetTable& assets) {
  auto mark = assets.get("/orvex-icon.svg");
  if (!mark) return;  // a page set without the mark (a test's) keeps the desktop's default
  std::vector<GObjectPtr<GdkPixbuf>> pictures;
  for (int size : std::array{16, 24, 32, 48, 64, 128, 256}) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("svg", nullptr));
    if (!loader) break;  // no SVG loader for gdk-pixbuf on this system
    gdk_pixbuf_loader_set_size(loader.get(), size, size);
    const bool wrote = gdk_pixbuf_loader_write(loader.get(), mark->bytes.data(), mark->bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);  // always closed before it goes
    GdkPixbuf* picture = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (picture) pictures.emplace_back(GDK_PIXBUF(g_object_ref(picture)));
  }
  if (pictures.empty()) {
    log::warn(log::target::gtk_host, "the application icon could not be drawn; the windows show the desktop's default");
    return;
  }
  GList* list = nullptr;  // borrows the pictures; GTK takes its own references
  for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) list = g_list_prepend(list, it->get());
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

}  // namespace orvex::framework::gtk
