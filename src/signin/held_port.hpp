#pragma once
// A sign-in port kept bound after the sign-in ended early (an error or a cancelled
// authorization), until the sign-in's own deadline: no other program can take the port
// while a browser may still be sent to it with a token, and whatever comes is answered
// with the cancel page. A new sign-in on the same port takes the listener over.
//
// Threads: each held port is served by a thread of its own until its deadline or a
// take-over; hold and take_held may be called from any thread.
#include <cstdint>
#include <optional>

#include "signin/loopback_http.hpp"

namespace orvex::signin {

// Serves `listener` with the cancel page until `deadline`, then closes it.
void hold_until(Listener listener, SteadyTime deadline, std::chrono::milliseconds request_timeout);

// The listener held on `port`, if one is: its serving ends first.
std::optional<Listener> take_held(std::uint16_t port);

}  // namespace orvex::signin
