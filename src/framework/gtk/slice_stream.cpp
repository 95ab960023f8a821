#include "framework/gtk/slice_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How much one read of the file takes in at most: WebKit asks a scheme answer for 8 KB
// at a time, and a trip to GIO's worker for each would cost more than the read itself.
constexpr gsize kAhead = gsize{1} << 20;

struct OrvexSliceStream {
  GInputStream parent_instance;
  int fd;
  guint64 next;  // the file's next byte to read
  guint64 end;
  char* ahead;   // bytes read from the file and not yet handed out: [taken, held)
  gsize taken;
  gsize held;
};

struct OrvexSliceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(OrvexSliceStream, orvex_slice_stream, G_TYPE_INPUT_STREAM)

OrvexSliceStream* as_slice(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, orvex_slice_stream_get_type(), OrvexSliceStream);
}

// Reads up to `count` bytes of the file into `buffer`.
gssize read_file(OrvexSliceStream* self, void* buffer, gsize count, GError** error) {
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

// Hands out up to `count` bytes already read ahead; 0 when none are left.
gsize take_ahead(OrvexSliceStream* self, void* buffer, gsize count) {
  const gsize n = std::min(count, self->held - self->taken);
  if (n > 0) std::memcpy(buffer, self->ahead + self->taken, n);
  self->taken += n;
  return n;
}

gssize read_slice(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = as_slice(stream);
  if (const gsize n = take_ahead(self, buffer, count)) return static_cast<gssize>(n);
  return read_file(self, buffer, count, error);
}

struct AsyncRead {
  void* buffer;
  gsize count;
};

// On GIO's worker: reads the next piece of the file ahead, then hands out the asked part.
void read_ahead(GTask* task, gpointer object, gpointer data, GCancellable*) {
  auto* self = as_slice(object);
  const auto* read = static_cast<const AsyncRead*>(data);
  if (self->ahead == nullptr) self->ahead = static_cast<char*>(g_malloc(kAhead));
  GError* error = nullptr;
  const gssize n = read_file(self, self->ahead, kAhead, &error);
  if (n < 0) return g_task_return_error(task, error);
  self->taken = 0;
  self->held = static_cast<gsize>(n);
  g_task_return_int(task, static_cast<gssize>(take_ahead(self, read->buffer, read->count)));
}

// A read answered from what was read ahead completes without leaving the caller's thread;
// the file itself is read on GIO's worker, a large piece at a time.
void read_slice_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  auto* self = as_slice(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  const gsize n = take_ahead(self, buffer, count);
  if (n > 0 || count == 0 || self->next >= self->end) {
    g_task_return_int(task, static_cast<gssize>(n));
  } else {
    auto* read = g_new(AsyncRead, 1);
    *read = AsyncRead{buffer, count};
    g_task_set_task_data(task, read, g_free);
    g_task_run_in_thread(task, read_ahead);
  }
  g_object_unref(task);
}

gssize read_slice_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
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
  g_free(self->ahead);
  G_OBJECT_CLASS(orvex_slice_stream_parent_class)->finalize(object);
}

void orvex_slice_stream_class_init(OrvexSliceStreamClass* klass) {
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = read_slice;
  stream_class->read_async = read_slice_async;
  stream_class->read_finish = read_slice_finish;
  stream_class->close_fn = close_slice;
  G_OBJECT_CLASS(klass)->finalize = finalize_slice;
}

void orvex_slice_stream_init(OrvexSliceStream* self) {
  self->fd = -1;
  self->next = 0;
  self->end = 0;
  self->ahead = nullptr;
  self->taken = 0;
  self->held = 0;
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
