#pragma once
// The http host's listening socket and its accept loop. Only the user's own processes
// are served: a connection whose peer belongs to another user (peer.hpp) is closed
// before a byte of it is read. Connections never take the descriptors kept for the
// program's own files (descriptor_reserve): when only those are left, or the process has
// none, accepting pauses briefly and resumes by itself (the connections wait in the
// listen queue meanwhile). The closings and the pauses are logged, rate-limited.
// Threads: accepting and asking the kernel who the peer is run on a thread of the
// listener's own, so neither waits on the UI loop nor holds it; listen(), the
// destructor and the Accepted callback run on the UI thread (the thread-default context
// of the thread that called listen()).
#include <gio/gio.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/gobject_ptr.hpp"
#include "framework/http/peer.hpp"

namespace orvex::framework::http {

class Listener {
 public:
  // Called with each accepted connection of the user's own, which it may keep (by
  // reference), and its own and its peer's addresses.
  using Accepted = std::function<void(GSocket* client, GSocketAddress* local, GSocketAddress* remote)>;

  explicit Listener(Accepted accepted) : accepted_(std::move(accepted)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts accepting; the bound port. A port
  // in use is tried again for up to `busy_wait` (blocking the caller meanwhile).
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port,
                                                   std::chrono::milliseconds busy_wait = std::chrono::milliseconds(0));

 private:
  // The accept thread.
  void accept_loop();
  // Accepts what waits (a bounded batch); false when accepting must pause.
  bool accept_batch(PeerOwners& owners);
  void pause_accepting(const std::string& why);
  void note_foreign();
  // UI thread: hands the connections the accept thread let through over.
  static gboolean on_passed(gint fd, GIOCondition condition, gpointer self);
  void hand_over();

  Accepted accepted_;
  GObjectPtr<GSocket> socket_;
  GObjectPtr<GSocketAddress> bound_;  // the bound address: every accepted connection's own
  sockaddr_storage address_{};  // the same, as the kernel gives it
  int stop_ = -1;  // eventfd: the accept thread ends
  int passed_signal_ = -1;  // eventfd: connections wait in passed_
  SourcePtr passed_source_;
  std::mutex mutex_;
  std::condition_variable handed_over_;  // passed_ has room again, or stopping_
  struct Passed {
    int fd = -1;
    sockaddr_storage peer{};  // as accept gave it
  };
  std::vector<Passed> passed_;  // accepted, of the user's own; guarded by mutex_
  bool accept_waits_ = false;  // the accept thread waits on handed_over_; guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
  // The accept thread's own.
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
