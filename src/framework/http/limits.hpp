#pragma once
// What the http host allows a connection before it gives up on it. Constants only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/body_pace.hpp"
#include "framework/call_message.hpp"  // kMaxCallJsonBytes, kMaxCallJsonDepth
#include "framework/form.hpp"          // kMaxFormBytes, kMaxFormParts

namespace orvex::framework::http {

// The domain of the host name the pages are served on, <label>.orvex.localhost.
// Browsers and curl resolve every *.localhost name to the loopback address. Cookies are
// not kept apart by port (127.0.0.1 or orvex.localhost would share the token cookie with
// every local server on that name), so the label is random. It is no secret (a framed
// page or the hosted project may learn it): what keeps the token from other users is
// that only the user's own processes are served at all (peer.hpp).
inline constexpr std::string_view kHostDomain = "orvex.localhost";

// The largest request bodies taken; anything larger is refused before a byte of it is
// buffered. Bytes reach a command only as the parts of a form posted to /invoke
// (kMaxFormBytes: the largest rendered edit and its JSON arguments); any other body, and a
// WebSocket message, carries a call's JSON text alone (kMaxCallJsonBytes).
// A body must keep the pace of kBodyPace, as orvex-hosted's do: one that sends nothing
// for 30 s, or is not whole by then plus its length at 256 KiB/s, ends its connection.
inline constexpr framework::BodyPace kBodyPace{};

// A connection must send a whole request head this long after it opened (or after its
// previous answer): idle and slow clients are closed.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

// Connections that have not yet sent a request head that passed the screen (whoever
// opened them, token or not): above this many, the oldest is closed. Pages and tools
// need a handful at a time; anyone on the machine can open thousands.
inline constexpr std::size_t kMaxUnscreenedConnections = 128;

// Descriptors never taken for connections, so the program's own files (a clip being
// saved, its logs, the engine's libraries) can still be opened during a flood: an eighth
// of the limit, between these bounds.
inline constexpr long kMinDescriptorReserve = 32;
inline constexpr long kMaxDescriptorReserve = 256;

// With no descriptor left to accept a connection, accepting pauses this long, and the
// refusals are logged at most once per kRefusalLogInterval.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};
inline constexpr std::chrono::seconds kRefusalLogInterval{10};

// A refused request's connection stays open (its body unread) this long after the
// answer, so the client can read the answer before the connection is reset.
inline constexpr std::chrono::seconds kRefusalLinger{1};

}  // namespace orvex::framework::http
