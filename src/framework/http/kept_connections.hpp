#pragma once
// Connections kept open for the client's next request, between two requests. libsoup 3.2
// keeps a connection only for a server with a listening socket of its own (ours are
// accepted by the Listener and handed over), and never lets go of a kept connection that
// its client closes while idle: the request it waits with has no one to finish it, so the
// connection and its descriptor stay for the rest of the run. So each kept connection is
// watched here until its next request's head arrives: when the client closes it, or sends
// nothing for kRequestHeadTimeout, it is taken from libsoup and closed (bytes that came in
// time but are not read yet, the loop running late, are the next request's: libsoup reads
// them, and times its head). The watch on the
// client's end is made at the connection's first kept answer and stays for its life: it
// wakes only for the client's end, never for the next request's bytes, and costs a
// request nothing. An end that comes while a request is answered is left to the answer
// (the watch stops, and is made again should libsoup keep the connection). UI thread only.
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
    SourcePtr ended;  // the watch on the client's end; none after an end seen mid-request
    // Between two requests: the answered one, which holds the connection and is the way to
    // take it from libsoup, libsoup's letting go of it, and the head's time-out.
    GObjectPtr<SoupServerMessage> answered;
    gulong disconnected = 0;
    SourcePtr late;
    ~Kept() { wait_no_more(); }
    // The next request is libsoup's: not idle any more.
    void wait_no_more();
  };
  static gboolean on_ended(GSocket* socket, GIOCondition condition, gpointer kept);
  static gboolean on_late(gpointer kept);
  static void on_disconnected(SoupServerMessage* answered, gpointer kept);
  // Stops watching; the connection stays libsoup's.
  void forget(GSocket* socket);
  // Takes the connection from libsoup and closes it.
  void close(GSocket* socket);

  std::map<GSocket*, std::unique_ptr<Kept>> kept_;
};

}  // namespace orvex::framework::http
