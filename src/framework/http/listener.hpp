#pragma once
// The http host's listening socket and its accept loop. Only the user's own processes
// are served: a connection whose peer belongs to another user (peer.hpp) is closed
// before a byte of it is read. Connections never take the descriptors kept for the
// program's own files (descriptor_reserve): when only those are left, or the process has
// none, accepting pauses briefly and resumes by itself (the connections wait in the
// listen queue meanwhile). The closings and the pauses are logged, rate-limited.
// UI thread only: its sources live on the thread-default context of the thread that
// called listen().
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "framework/gobject_ptr.hpp"

namespace orvex::framework::http {

class Listener {
 public:
  // Called with each accepted connection, which it may keep (by reference).
  using Accepted = std::function<void(GSocket* client)>;

  explicit Listener(Accepted accepted) : accepted_(std::move(accepted)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts accepting; the bound port. A port
  // in use is tried again for up to `busy_wait` (blocking the caller meanwhile).
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port,
                                                   std::chrono::milliseconds busy_wait = std::chrono::milliseconds(0));

 private:
  static gboolean on_ready(GSocket* socket, GIOCondition condition, gpointer self);
  static gboolean on_retry(gpointer self);
  void watch();
  void accept_ready();
  // Passes the connections of the user's own processes on; closes the others.
  void hand_over(std::vector<GObjectPtr<GSocket>>& batch);
  void pause_accepting(const std::string& why);

  Accepted accepted_;
  GObjectPtr<GSocket> socket_;
  SourcePtr source_;  // the accept watch, or the retry timer while paused
  std::chrono::steady_clock::time_point last_log_{};
  unsigned refused_since_log_ = 0;
  std::chrono::steady_clock::time_point last_foreign_log_{};
  unsigned foreign_since_log_ = 0;
};

// Raises the soft limit of open descriptors to the hard one, so connections are
// refused as late as the system allows.
void raise_descriptor_limit();

// The descriptors kept free of connections under a limit of `limit` open files.
long descriptor_reserve(long limit);

}  // namespace orvex::framework::http
