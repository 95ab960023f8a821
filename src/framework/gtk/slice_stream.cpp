#include "framework/gtk/slice_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

struct OrvexSliceStream {
  GInputStream parent_instance;
  int fd;
  guint64 next;
  guint64 end;
};

struct OrvexSliceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(OrvexSliceStream, orvex_slice_stream, G_TYPE_INPUT_STREAM)

OrvexSliceStream* as_slice(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, orvex_slice_stream_get_type(), OrvexSliceStream);
}

gssize read_slice(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = as_slice(stream);
  const auto want = static_cast<std::size_t>(std::min<guint64>(count, self->end - self->next));
  if (want == 0) return 0;
  ssize_t n = -1;
  do {
    n = pread(self->fd, buffer, want, static_cast<off_t>(self->next));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "reading the file failed: %s", g_strerror(code));
    return -1;
  }
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended early (it shrank while read)");
    return -1;
  }
  self->next += static_cast<guint64>(n);
  return n;
}

gboolean close_slice(GInputStream* stream, GCancellable*, GError**) {
  auto* self = as_slice(stream);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

void finalize_slice(GObject* object) {
  auto* self = as_slice(object);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(orvex_slice_stream_parent_class)->finalize(object);
}

void orvex_slice_stream_class_init(OrvexSliceStreamClass* klass) {
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = read_slice;
  stream_class->close_fn = close_slice;
  G_OBJECT_CLASS(klass)->finalize = finalize_slice;
}

void orvex_slice_stream_init(OrvexSliceStream* self) {
  self->fd = -1;
  self->next = 0;
  self->end = 0;
}

}  // namespace

namespace orvex::framework::gtk {

GInputStream* make_slice_stream(int fd, std::uint64_t first, std::uint64_t end) {
  auto* self = as_slice(g_object_new(orvex_slice_stream_get_type(), nullptr));
  self->fd = fd;
  self->next = first;
  self->end = std::max(first, end);
  return G_INPUT_STREAM(self);
}

}  // namespace orvex::framework::gtk
