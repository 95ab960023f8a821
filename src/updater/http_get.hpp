#pragma once
// One HTTP GET for the updater: a user agent, four time-outs, an overall limit and a
// low-speed limit, only status 200 accepted, the body streamed to a sink in chunks of at
// most 32768 bytes. Synchronous: called on a blocking-pool thread, which it occupies until
// the body has ended or failed (at the latest at the overall limit).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "updater/url.hpp"

namespace orvex::updater {

struct HttpTimeouts {
  std::chrono::milliseconds resolve;
  std::chrono::milliseconds connect;
  std::chrono::milliseconds send;
  std::chrono::milliseconds receive;  // longest silence while waiting for the answer or its body
  // The whole transfer, from the name's resolution to the body's end; 0: no limit. A server
  // that trickles its bytes, each inside the receive time-out, still ends by then.
  std::chrono::milliseconds overall{0};
  // A transfer slower than `low_speed_bytes` a second for `low_speed_time` ends; 0: no limit.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

inline constexpr std::size_t kReadChunk = 32768;

// Gets each chunk of the body with the answer's Content-Length (0 when absent or not a
// 32-bit number). An error ends the transfer and becomes its result.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>, std::uint32_t)>;

class HttpGet {
 public:
  virtual ~HttpGet() = default;
  // Errors: "WinHttpOpen failed", "WinHttpConnect failed", "WinHttpOpenRequest failed",
  // "Failed to reach update server", "Update server did not respond" (also at a limit
  // before the answer), "Update server returned HTTP {}", "Network interrupted while
  // reading update" (also for a body shorter than its Content-Length, or one cut at a
  // limit), or the sink's error.
  virtual std::expected<void, std::string> get(const ParsedUrl& url, const HttpTimeouts& timeouts,
                                               const BodySink& sink) const = 0;
};

struct HttpGetOptions {
  std::string user_agent;
  std::string ca_file;  // certificate authorities to trust instead of the system's; empty: the system's
};

// The libcurl client. Redirects are followed, never from https to http.
std::unique_ptr<HttpGet> make_http_get(HttpGetOptions options);

}  // namespace orvex::updater
