// HttpGet on libcurl; see http_get.hpp. One easy handle per request, on the calling
// (blocking-pool) thread; the callbacks below run on that thread inside curl_easy_perform
// and never let an exception out.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "updater/http_get.hpp"

namespace orvex::updater {
namespace {

using Clock = std::chrono::steady_clock;

// Fetches one address over HTTP or HTTPS and hands the body to the caller's sink chunk by chunk.
// CurlHttpGet::get makes a fresh handle and an Exchange on its stack, configure wires the two
// together, and curl_easy_perform then runs the callbacks against that Exchange. The callbacks
// stop a transfer through their return value and leave the reason in the Exchange, from which
// failure_text picks the error once curl has returned. The header list and the Exchange must
// outlive curl_easy_perform, since curl holds bare pointers to them.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks learn during one request.
struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  std::chrono::milliseconds receive{};
  std::optional<Clock::time_point> quiet_since;  // set once the request is on its way
  // The count at the last change; on_progress compares against it to tell silence from traffic.
  curl_off_t last_received = 0;
  bool answered = false;  // a response head arrived
  bool timed_out = false;
  std::optional<std::string> error;  // set by the body handler; wins over curl's code
};

// Zero stands for an unknown length: curl reports -1 when the server names none, and a length
// above 4294967295 gives zero as well. A sink therefore has to count what it receives and cannot
// rely on this number alone.
std::uint32_t content_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return 0;
  if (length <= 0 || length > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(length);
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* data) {
  // A redirect's header lines set this too; failure_text uses it to tell a server that answered
  // from a silent one.
  static_cast<Exchange*>(data)->answered = true;
  return size * count;
}

std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* data) {
  auto& exchange = *static_cast<Exchange*>(data);
  try {
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    // Checked before the sink sees a byte, so an error page is not taken for the payload. A
    // response without a body does not come here, which is why get checks the status again.
    if (status != 200) {
      exchange.error = fmt::format("Update server returned HTTP {}", status);
      return CURL_WRITEFUNC_ERROR;
    }
    const std::span chunk(reinterpret_cast<const std::uint8_t*>(bytes), size * count);
    if (auto taken = (*exchange.sink)(chunk, content_length(exchange.easy)); !taken) {
      exchange.error = std::move(taken.error());
      return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
  } catch (const std::exception& e) {
    exchange.error = e.what();
  } catch (...) {
    exchange.error = "Failed reading update payload";
  }
  return CURL_WRITEFUNC_ERROR;
}

// Ends the transfer after `receive` without a byte from the server, counted from the
// moment the request could be sent.
int on_progress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(data);
  curl_off_t ready = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  // Zero means the connection is still being set up; that phase is bounded by the connect limit in
  // configure, so the quiet period must not start yet.
  if (ready == 0) return 0;
  const auto now = Clock::now();
  // Inequality, not greater-than, so a count that drops also restarts the period. With `receive`
  // at 6000 ms and the last change at 10.0 s, a call at 15.9 s lets the transfer go on and one at
  // 16.0 s ends it.
  if (!exchange.quiet_since || received != exchange.last_received) {
    exchange.quiet_since = now;
    exchange.last_received = received;
    return 0;
  }
  if (now - *exchange.quiet_since < exchange.receive) return 0;
  exchange.timed_out = true;
  return 1;
}

// The host as a name or an address, nothing curl would read as more (user information,
// brackets): any other host cannot be reached.
bool plain_host(std::string_view host) {
  // The host is pasted into an address that curl parses again: `a@b` would connect to b with a as
  // the user name. An empty host passes here; parse_http_url has refused it earlier.
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::string failure_text(CURLcode code, const Exchange& exchange) {
  // The order matters: the body handler's own error is the most exact, then the status of a
  // response that arrived, and curl's code is used just when no response head came.
  if (exchange.error) return *exchange.error;
  if (exchange.answered) {
    // A redirect that is not followed (to http, or one too many) leaves its own status.
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 0) return fmt::format("Update server returned HTTP {}", status);
    return "Network interrupted while reading update";
  }
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "WinHttpOpenRequest failed";
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return "WinHttpOpen failed";
    default:
      break;
  }
  curl_off_t ready = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  // A nonzero time means the connection was ready, so the silence came after it; otherwise the
  // server was not reached.
  return exchange.timed_out || ready > 0 ? "Update server did not respond" : "Failed to reach update server";
}

class CurlHttpGet final : public HttpGet {
 public:
  explicit CurlHttpGet(HttpGetOptions options) : options_(std::move(options)) {
    static std::once_flag initialised;
    // curl's global set-up must come before the first handle and run once per process, however
    // many objects are made or threads make them.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<void, std::string> get(const ParsedUrl& url, const HttpTimeouts& timeouts,
                                       const BodySink& sink) const override {
    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("WinHttpOpen failed"));
    if (!plain_host(url.host)) return std::unexpected(std::string("Failed to reach update server"));
    HeaderList headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    // Appending to a non-empty list returns the same head, so the owner stays right; should the
    // append fail, the first header is still sent.
    if (headers) curl_slist_append(headers.get(), "Pragma: no-cache");
    Exchange exchange{.easy = easy.get(), .sink = &sink, .receive = timeouts.receive};
    configure(easy.get(), url, timeouts, headers.get(), exchange);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) return std::unexpected(failure_text(code, exchange));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::unexpected(fmt::format("Update server returned HTTP {}", status));
    return {};
  }

 private:
  void configure(CURL* easy, const ParsedUrl& url, const HttpTimeouts& timeouts, curl_slist* headers,
                 Exchange& exchange) const {
    const std::string address = fmt::format("{}://{}:{}{}", url.secure ? "https" : "http", url.host, url.port, url.path);
    // curl copies string options, so the local address may go out of scope before the transfer
    // starts.
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // A request that began on https may not be redirected to plain http; one that began on http
    // may go to either.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, url.secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for its timeouts, which would disturb the other threads of the
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReadChunk));
    // Name resolution, the connection and its TLS handshake share curl's one limit.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((timeouts.resolve + timeouts.connect).count()));
    if (timeouts.overall.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.overall.count()));
    // Both halves are needed for the limit: 64 bytes and 10 seconds end a transfer that stays
    // below 64 bytes per second for 10 seconds.
    if (timeouts.low_speed_bytes > 0 && timeouts.low_speed_time.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(timeouts.low_speed_bytes));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.low_speed_time.count()));
    }
    if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    // Progress reporting is off by default, and without this on_progress would not be called,
    // leaving `receive` without effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  }

  HttpGetOptions options_;
};

}  // namespace

std::unique_ptr<HttpGet> make_http_get(HttpGetOptions options) {
  return std::make_unique<CurlHttpGet>(std::move(options));
}

}  // namespace orvex::updater
