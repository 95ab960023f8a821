#pragma once
// Owning pointers for GLib objects: a GObject reference, a GSource attached to a
// context (destroyed and released together). Any thread, as the object allows.
#include <glib-object.h>
#include <glib.h>

#include <chrono>
#include <memory>

namespace orvex::framework {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GSourceDestroy {
  void operator()(GSource* source) const {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// A source calling `fn(data)` after `delay`, attached to the thread-default context.
template <class Duration>
SourcePtr timeout_source(Duration delay, GSourceFunc fn, gpointer data, GDestroyNotify notify = nullptr) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  SourcePtr source(g_timeout_source_new(static_cast<guint>(ms)));
  g_source_set_callback(source.get(), fn, data, notify);
  g_source_attach(source.get(), g_main_context_get_thread_default());
  return source;
}

}  // namespace orvex::framework
