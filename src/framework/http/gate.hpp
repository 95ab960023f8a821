#pragma once
// What a connection must do before a handler sees its request: send the whole request
// head in time (kRequestHeadTimeout), pass the checks on that head, and then send its body
// at the pace of kBodyPace. A refused request (400, 403, 404, 405, 413) is answered at once
// and its connection closed without a byte of its body read. UI thread only.
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvex::framework::http {

struct Server;

struct Refusal {
  guint status = SOUP_STATUS_FORBIDDEN;
  std::string_view mime = "text/plain; charset=utf-8";
  std::string body;
  std::string_view allow;  // the Allow header of a 405
};

// A new connection's first request started: its head must arrive in time. `socket` is
// the connection's, shut down when the head is late.
void watch_request_head(SoupServerMessage* msg, GSocket* socket);

// A screened request's body must keep the pace of kBodyPace: else the connection of
// `socket` is shut down (body_pace.hpp).
void watch_request_body(SoupServerMessage* msg, GSocket* socket);

// The refusal of a request whose head has arrived, if it gets one; a page load that
// trades its token for the cookie is answered too (a 303), and goes no further.
std::optional<Refusal> screen(Server& server, SoupServerMessage* msg);

// Takes the connection from the server, writes the answer and closes it unread.
void refuse_and_close(SoupServerMessage* msg, const Refusal& refusal);

// 404 and 405 for a path and method, from the route table (routes.cpp); a test
// endpoint whose switch is off is not found.
std::optional<Refusal> route_refusal(const Server& server, SoupServerMessage* msg);

}  // namespace orvex::framework::http
