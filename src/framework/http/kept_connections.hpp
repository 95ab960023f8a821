#pragma once
// Connections kept open for the client's next request, between two requests. libsoup 3.2
// keeps a connection only for a server with a listening socket of its own (ours are
// accepted by the Listener and handed over), and never lets go of a kept connection that
// its client closes while idle: the request it waits with has no one to finish it, so the
// connection and its descriptor stay for the rest of the run, and once libsoup has read
// that end the connection can no longer be taken from it either. So each kept connection
// is watched here between two requests, and the watch sees the socket turn readable before
// libsoup does (it runs first in the loop's turn): the kernel may report a client's end as
// readable bytes alone, its hang-up only at the next poll. When the client closed it, or
// sent nothing for kRequestHeadTimeout, it is taken from libsoup and closed; when the bytes
// are the next request (read in time, the loop running late), libsoup reads them, and times
// their head. The watch is made at a connection's first kept answer and stays for its life,
// so a kept request costs one look at the socket; it stops only when it wakes while a
// request is answered (more of its body, or its client's end, left to the answer), and is
// made again with the next kept answer. UI thread only.
#include <libsoup/soup.h>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "framework/gobject_ptr.hpp"

namespace orvex::framework::http {

class KeptConnections {
 public:
  // Gives `soup` the listening socket it keeps connections for: one end of a socket pair
  // whose other end it keeps open, so no one can ever connect through it.
  static std::expected<void, std::string> enable(SoupServer* soup);

  KeptConnections() = default;
  ~KeptConnections() { clear(); }
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // `answered` was answered on the connection of `socket`; libsoup keeps that connection
  // if it is still open and neither side said "close". Watched until the next request.
  void answered(SoupServerMessage* answered, GSocket* socket);
  // The next request's head on `socket` arrived: the connection is libsoup's again.
  void next_request(GSocket* socket);
  // Stops watching them all; the server closes what it still holds.
  void clear() { kept_.clear(); }
  // Kept connections waiting for their next request.
  std::size_t idle() const;

 private:
  // A connection libsoup keeps, from its first kept answer until it ends.
  struct Kept {
    KeptConnections* owner = nullptr;
    GObjectPtr<GSocket> socket;
    SourcePtr watch;  // on the socket; none after it woke while a request was answered
    // Between two requests: the answered one, which holds the connection and is the way to
    // take it from libsoup, libsoup's letting go of it, and the head's time-out.
    GObjectPtr<SoupServerMessage> answered;
    gulong disconnected = 0;
    SourcePtr late;
    ~Kept() { wait_no_more(); }
    // The next request is libsoup's: not idle any more.
    void wait_no_more();
  };
  static gboolean on_readable(GSocket* socket, GIOCondition condition, gpointer kept);
  static gboolean on_late(gpointer kept);
  static void on_disconnected(SoupServerMessage* answered, gpointer kept);
  // Stops watching; the connection stays libsoup's.
  void forget(GSocket* socket);
  // Takes the connection from libsoup and closes it.
  void close(GSocket* socket);

  std::map<GSocket*, std::unique_ptr<Kept>> kept_;
};

}  // namespace orvex::framework::http
