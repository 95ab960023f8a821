#pragma once
// The pace a request body must keep, watched alike by every libsoup server of the program
// (the http host, orvex-hosted): a body that brings no new byte for the stall time, or is
// not whole by the stall time plus its declared length at the minimum rate (however it
// trickles), has its connection shut down both ways, so libsoup's next read meets the end
// and drops the message with what it gathered. Bytes waiting unread in the socket never
// count against the client: then the loop is late, not the client (a busy machine, a long
// command), and the body is looked at again a moment later.
// The thread whose loop runs the thread-default context it was made on.
#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/gobject_ptr.hpp"

namespace orvex::framework {

struct BodyPace {
  std::chrono::milliseconds stall{30000};  // a body with no new byte for this long ends its connection
  std::uint64_t min_rate = 256u << 10;     // bytes per second, over its declared length
};

class BodyWatch {
 public:
  // Watches, from now on, a body of `declared` bytes arriving on `socket`; its cut is
  // logged under `log_target`. A stall time of zero watches nothing.
  BodyWatch(GSocket* socket, std::uint64_t declared, BodyPace pace, std::string_view log_target);
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;
  ~BodyWatch() = default;

  // `bytes` more of the body arrived.
  void arrived(std::size_t bytes);
  // The body is whole (or the message is done with): watched no more.
  void stop() { timer_.reset(); }

 private:
  static gboolean on_check(gpointer self);

  GObjectPtr<GSocket> socket_;
  std::uint64_t declared_ = 0;
  std::uint64_t received_ = 0;
  std::chrono::milliseconds stall_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::string log_target_;
  SourcePtr timer_;
};

}  // namespace orvex::framework
