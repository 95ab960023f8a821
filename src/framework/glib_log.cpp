/*
 * Installs a GLib log writer that picks the domain and message out of a record's fields, maps its
 * flags to a logger level and passes the three on.
 */
#include "framework/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace orvex::framework {
namespace {

// Bits are tested from gravest to mildest because the flags can carry extra ones, such as the
// fatal flag, which an equality test would miss.
log::Level level_for(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // A length of -1 marks a null-terminated string; other fields may lack the terminator, so they
    // are never read as text.
    if (fields[i].length != -1 || fields[i].value == nullptr) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  log::write(level_for(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  // GLib allows one writer per process.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_record, nullptr, nullptr); });
}

}  // namespace orvex::framework
