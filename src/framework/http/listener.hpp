#pragma once
// The http host's listening socket, accepting on the UI loop. Only the user's own processes
// are served: a connection whose peer belongs to another user (peer.hpp) is closed
// before a byte of it is read. Connections never take the descriptors kept for the
// program's own files: the top descriptor_reserve numbers under the limit of open files.
// The kernel gives every new descriptor the lowest number free, so the program's own
// files reach those numbers only once every lower one is taken, and find them free
// (but for those its own files hold there already): a connection accepted onto one is
// closed unread. When only those are left, or the process has none, accepting pauses
// briefly and resumes by itself once a lower number is free (the connections wait in the
// listen queue meanwhile). The closings and the pauses are logged, rate-limited.
// Threads: all of it runs on the UI thread (the thread-default context of the thread that
// called listen()), where the connections are served: a connection wakes that one thread.
// The owner's question is one exact-address query that the kernel answers before its
// call returns, at a cost that does not grow with its tables, and a wake-up takes a
// bounded batch, so neither a big table nor a flood holds the loop.
#include <gio/gio.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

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
  // Accepts what waits (a bounded batch), handing each of the user's own connections over
  // as it comes; false when accepting must pause.
  bool accept_batch();
  // Whether a connection may hold descriptor number `fd` (none when it is negative).
  bool outside_reserve(int fd) const { return fd >= 0 && (reserve_from_ < 0 || fd < reserve_from_); }
  void hand_over(int fd, const sockaddr_storage& peer);
  // Watches the listening socket (again, after a pause).
  void watch_listening();
  // Stops accepting for a moment (connections wait in the listen queue), logged rate-limited.
  void pause_accepting(const std::string& why);
  // Counts a connection closed at accept, and logs the count at most once per
  // kRefusalLogInterval: `gone`, one no process held the client's end of any more (its
  // client had left before it was looked at); else one of another user's process.
  void note_closed(bool gone);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_retry(gpointer self);

  Accepted accepted_;
  GObjectPtr<GSocket> socket_;
  GObjectPtr<GSocketAddress> bound_;  // the bound address: every accepted connection's own
  sockaddr_storage address_{};  // the same, as the kernel gives it
  uid_t own_ = 0;  // the user the process runs as, whose processes are served
  long reserve_from_ = -1;  // the lowest descriptor number kept for the program's own files; -1: none
  PeerOwners owners_;
  SourcePtr source_;  // the listening socket's watch; while paused, the timer that looks again
  std::chrono::steady_clock::time_point last_log_{};
  unsigned refused_since_log_ = 0;
  // Connections closed at accept since their last report, and the report's time.
  struct ClosedTally {
    std::chrono::steady_clock::time_point last_log{};
    unsigned since_log = 0;
  };
  ClosedTally foreign_, gone_;
};

// Raises the soft limit of open descriptors to the hard one, so connections are
// refused as late as the system allows.
void raise_descriptor_limit();

// The descriptors kept free of connections under a limit of `limit` open files.
long descriptor_reserve(long limit);

}  // namespace orvex::framework::http
