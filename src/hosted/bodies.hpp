#pragma once
// orvex-hosted's request bodies: each gathered into one string of its declared size (libsoup's
// own gathering keeps every 8 KiB read as a chunk, then joins them into a buffer grown by
// doubling) under a budget for all bodies in flight together, a connection whose body stops
// arriving, or arrives slower than a minimum rate over its declared size, closed
// (framework/body_pace.hpp), and refusals answered from the request head alone: the
// connection is taken from libsoup, answered and closed, and the body is never read
// (libsoup would read, and keep, the whole body before sending an early handler's answer).
//
// Main loop thread only (libsoup's callbacks and the sources made here run there).
#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/body_pace.hpp"

namespace orvex::hosted {

struct BodyRules {
  std::uint64_t budget = 128u << 20;  // bytes of all bodies in flight together
  framework::BodyPace pace;           // the stall time and the minimum rate a body keeps

  // The defaults, with the stall time from ORVEX_HOSTED_BODY_STALL_SECONDS when set.
  static BodyRules from_environment();
};

class Bodies {
 public:
  explicit Bodies(BodyRules rules) : rules_(rules) {}
  Bodies(const Bodies&) = delete;
  Bodies& operator=(const Bodies&) = delete;

  // Gathers the body of `msg` in one allocation of its declared length. False (nothing
  // started) when the bodies in flight leave no room for it.
  bool collect(SoupServerMessage* msg, std::uint64_t declared);
  // The body gathered for `msg`, moved out; nullopt when collect() was not called for it.
  // Throws when it did not arrive whole.
  static std::optional<std::string> take(SoupServerMessage* msg);

  std::uint64_t in_flight() const { return in_flight_; }

 private:
  friend struct Collected;
  BodyRules rules_;
  std::uint64_t in_flight_ = 0;
};

// An answer given from the head: status, type, body and further headers.
struct HeadAnswer {
  int status = 400;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers `msg` on its connection and closes that connection without reading the body.
// Call from an early handler; the answer is written once the loop is back out of libsoup.
void refuse_unread(SoupServerMessage* msg, HeadAnswer answer);

}  // namespace orvex::hosted
