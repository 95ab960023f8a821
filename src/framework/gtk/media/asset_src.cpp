// A GStreamer plugin loaded by WebKit's web processes (see prepare_environment): the
// media source for the application's asset addresses
// (orvex://localhost/asset/<percent-encoded path>). WebKit's media player hands its
// sources only URIs that a GStreamer element claims, and WebKit's own source element
// claims http, https and blob only; so a <video> of a local file reads that file here,
// at the offsets the demuxer asks for (seeking reads only what it needs).
#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/gtk/app_uri.hpp"

namespace {

// set_uri stores the address and the file path parsed from it, start opens that path, get_size and
// fill read through the descriptor, and stop closes it. The descriptor is -1 whenever no file is
// open, so stop and finalize can both run without closing it twice. Both strings belong to the
// element and are released with g_free. The parent instance has to stay the first member, because
// GObject casts between the two types by address.
struct OrvexAssetSrc {
  GstBaseSrc parent_instance;
  gchar* uri;
  gchar* path;
  int fd;
};

struct OrvexAssetSrcClass {
  GstBaseSrcClass parent_class;
};

void uri_handler_init(gpointer iface, gpointer);

// Generates the type's registration and orvex_asset_src_parent_class, and expects
// orvex_asset_src_class_init and orvex_asset_src_init below under exactly these names.
G_DEFINE_TYPE_WITH_CODE(OrvexAssetSrc, orvex_asset_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

OrvexAssetSrc* as_src(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, orvex_asset_src_get_type(), OrvexAssetSrc);
}

// Any caps, since the element passes raw bytes on and leaves recognising the format to the
// elements after it.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The URI handler

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) {
  static const gchar* const protocols[] = {"orvex", nullptr};
  return protocols;
}

// The caller gets its own copy to free, or null while no address has been set.
gchar* get_uri(GstURIHandler* handler) { return g_strdup(as_src(handler)->uri); }

gboolean set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  auto* self = as_src(handler);
  auto target = orvex::framework::gtk::parse_app_uri(uri ? uri : "");
  const auto* asset = target ? std::get_if<orvex::framework::gtk::AssetTarget>(&*target) : nullptr;
  if (asset == nullptr) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not a local file of the application: %s", uri);
    return FALSE;
  }
  // A refused address has returned by now, so the earlier uri and path survive it. A new path
  // takes effect at the next start; a file already open stays open.
  GST_OBJECT_LOCK(self);
  g_free(self->uri);
  g_free(self->path);
  self->uri = g_strdup(uri);
  self->path = g_strdup(asset->path.c_str());
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

void uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uri_type;
  handler->get_protocols = uri_protocols;
  handler->get_uri = get_uri;
  handler->set_uri = set_uri;
}

// Reading

// Regular files only; O_NONBLOCK so that a FIFO does not block the opening.
gboolean start(GstBaseSrc* src) {
  auto* self = as_src(src);
  int fd = self->path ? open(self->path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  struct stat st {};
  // The check looks at the opened descriptor, not the path, so it holds for the very file that is
  // read later.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("cannot read %s", self->path ? self->path : "(no file)"), (nullptr));
    return FALSE;
  }
  self->fd = fd;
  return TRUE;
}

gboolean stop(GstBaseSrc* src) {
  auto* self = as_src(src);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

// Asked of the open file each time, so a file that has grown reports its present size.
gboolean get_size(GstBaseSrc* src, guint64* size) {
  struct stat st {};
  if (fstat(as_src(src)->fd, &st) != 0) return FALSE;
  *size = static_cast<guint64>(st.st_size);
  return TRUE;
}

gboolean is_seekable(GstBaseSrc*) { return TRUE; }

// pread may return less than asked, so the loop continues where it stopped: of 4096 bytes wanted,
// a first read of 1000 leaves 3096 to read at offset + 1000. No file position is kept, which lets
// a seek simply pass another offset.
gsize read_at(int fd, guint64 offset, guint8* into, gsize count) {
  gsize got = 0;
  while (got < count) {
    ssize_t n = pread(fd, into + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<gsize>(n);
  }
  return got;
}

// The offset counts bytes, the base class's default format. For a file of 10000 bytes, a request
// for 4096 at 8192 reads 1808: the buffer shrinks to that and is marked 8192 to 10000. The next
// request, at 10000, reads nothing and ends the stream.
GstFlowReturn fill(GstBaseSrc* src, guint64 offset, guint length, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  const gsize got = read_at(as_src(src)->fd, offset, map.data, length);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_resize(buffer, 0, static_cast<gssize>(got));
  if (got == 0) return GST_FLOW_EOS;
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + got;
  return GST_FLOW_OK;
}

void finalize(GObject* object) {
  auto* self = as_src(object);
  if (self->fd >= 0) close(self->fd);
  g_free(self->uri);
  g_free(self->path);
  G_OBJECT_CLASS(orvex_asset_src_parent_class)->finalize(object);
}

void orvex_asset_src_class_init(OrvexAssetSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Orvex asset source", "Source/File",
                                        "Reads a local file named by an orvex://localhost/asset/ address", "Orvex");
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = start;
  base_class->stop = stop;
  base_class->get_size = get_size;
  base_class->is_seekable = is_seekable;
  base_class->fill = fill;
}

void orvex_asset_src_init(OrvexAssetSrc* self) {
  self->uri = nullptr;
  self->path = nullptr;
  self->fd = -1;
}

gboolean plugin_init(GstPlugin* plugin) {
  // GStreamer prefers higher ranks when several elements claim a URI's scheme.
  return gst_element_register(plugin, "orvexassetsrc", GST_RANK_PRIMARY, orvex_asset_src_get_type());
}

}  // namespace

#define PACKAGE "orvex"
// The name orvexasset has to match the library's file name, libgstorvexasset.so, from which
// GStreamer derives the symbol it looks up.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, orvexasset, "The application's local files for media",
                  plugin_init, "0.2.1", "Proprietary", "orvex", "orvex")
