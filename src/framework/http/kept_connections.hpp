#pragma once
// Connections kept open for the client's next request, between two requests. libsoup 3.2
// keeps a connection only for a server with a listening socket of its own (ours are
// accepted by the Listener and handed over), and never lets go of a kept connection that
// its client closes while idle: the request it waits with has no one to finish it, so the
// connection and its descriptor stay for the rest of the run. So each kept connection is
// watched here until its next request's head arrives: when the client closes it, or sends
// no head for kRequestHeadTimeout, it is taken from libsoup and closed. The watch wakes
// only for the client's end, never for the next request's bytes. UI thread only.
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
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // `answered` was answered on the connection of `socket`; libsoup keeps that connection
  // if it is still open and neither side said "close". Watched until the next request.
  void answered(SoupServerMessage* answered, GSocket* socket);
  // The next request's head on `socket` arrived: the connection is libsoup's again.
  void next_request(GSocket* socket) { release(socket); }
  // Stops watching them all; the server closes what it still holds.
  void clear();
  // Kept connections waiting for their next request.
  std::size_t idle() const { return idle_.size(); }

 private:
  struct Idle {
    KeptConnections* owner = nullptr;
    GObjectPtr<GSocket> socket;
    GObjectPtr<SoupServerMessage> answered;  // holds the connection; the way to take it from libsoup
    gulong disconnected = 0;
    SourcePtr readable;
    SourcePtr late;
  };
  static gboolean on_readable(GSocket* socket, GIOCondition condition, gpointer self);
  static gboolean on_late(gpointer idle);
  static void on_disconnected(SoupServerMessage* answered, gpointer idle);
  // Stops watching; the connection stays libsoup's.
  void release(GSocket* socket);
  // Takes the connection from libsoup and closes it.
  void close(GSocket* socket);

  std::map<GSocket*, std::unique_ptr<Idle>> idle_;
};

}  // namespace orvex::framework::http
