// The Discord and hosted-project sign-ins: open the browser on a private page that leads
// to the authorization address, serve requests side by side until an accepted completion
// or the deadline, then finish the sign-in.
#include "signin/sign_in.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "discord/link.hpp"
#include "discord/readers.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/process_runner.hpp"
#include "settings/text.hpp"
#include "signin/browser_page.hpp"
#include "signin/held_port.hpp"
#include "signin/pages.hpp"

namespace orvex::signin {
namespace {

using nlohmann::json;
using Completion = std::expected<std::string, std::string>;  // the value the sign-in ends with

// Runs both browser sign-ins from the listener to the final value. Each one binds its port first,
// makes a fresh state, puts both into the authorization address, opens the browser and then lets
// serve feed requests to its own handler. The state ties the answer to this attempt: a completion
// without it is refused and the wait goes on. The Discord sign-in then uses the token to fetch the
// profile and stores both, and it hands its listener to hold_until when it ended early. The hosted
// one returns the posted result as it came.
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The value of one hexadecimal digit, or -1 for another character, which percent_decode uses as
// its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form style: "a%2Fb+c" becomes "a/b c". A broken escape is kept as it stands, so this
// cannot fail.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The two digits must lie inside the text. For "%4" at the end, i + 2 equals the size, so the
    // percent sign and the 4 are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, so that isalnum gets a valid value and a byte above 0x7f gives two hexadecimal
  // digits. Text in UTF-8 is thus encoded byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The decoded value of a query parameter of a request target, or none.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Steps past the pair before it is judged, so empty pairs, as in "a=1&&b=2", still move the
    // loop forward.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = pair.find('=');
    // The name is decoded before it is compared, and the first match wins. A name without "="
    // gives an empty value, which differs from none.
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool is_json(const HttpRequest& request) {
  auto type = request.header("content-type");
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The ";" lets parameters such as a charset follow, yet keeps out longer names such as
  // "application/jsonp". A page of another origin cannot send this type without a preflight
  // request, which foreign_request refuses for its Origin.
  return type == "application/json" || type.starts_with("application/json;");
}

// A completion's JSON object when it is ours (JSON posted as JSON, with our state);
// otherwise the request is answered with its refusal and none is returned.
std::optional<json> accepted_completion(const Socket& connection, const HttpRequest& request, std::string_view state,
                                        std::string_view refusal_type, std::string_view refusal_body) {
  if (!is_json(request)) {
    write_http_response(connection, "415 Unsupported Media Type", "text/plain", "Unsupported Media Type");
    return std::nullopt;
  }
  // With exceptions off, broken JSON gives a discarded value. That is no object, so it gets the
  // same 403 as a wrong state.
  const json body = json::parse(request.body, nullptr, false);
  // The order matters: [] on a const object needs the key to exist, and get needs a string.
  if (!body.is_object() || !body.contains("state") || !body["state"].is_string() ||
      !state_matches(body["state"].get<std::string>(), state)) {
    write_http_response(connection, "403 Forbidden", refusal_type, refusal_body);
    return std::nullopt;
  }
  return body;
}

// A member that is missing or not a string counts as empty, so callers have one case to test.
// contains comes first because [] on a const object must not meet a missing key.
std::string text_member(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string()
             ? std::string(settings::trim_white_space(body[key].get<std::string>()))
             : std::string();
}

// Answers what is wrong with a request before its content is looked at; true when answered.
bool refused(const Socket& connection, const std::expected<HttpRequest, RequestError>& request, std::uint16_t port) {
  if (!request) {
    if (request.error() == RequestError::TimedOut) write_http_response(connection, "408 Request Timeout", "text/plain", "Request Timeout");
    if (request.error() == RequestError::Malformed || request.error() == RequestError::TooLarge)
      write_http_response(connection, "400 Bad Request", "text/plain", "Bad Request");
    // Closed gets no answer, as nobody is left to read it, but still counts as dealt with. The
    // caller may use the request's value only after false.
    return true;
  }
  if (auto status = foreign_request(*request, port)) {
    write_http_response(connection, *status, "text/plain", "Forbidden");
    return true;
  }
  return false;
}

// A token fit for an Authorization header: visible ASCII only.
bool usable_token(std::string_view token) {
  // Keeps out spaces, line breaks and control characters: the token becomes one line of the header
  // text given to curl, where a line break would start another header. Bytes from 0x80 up fail
  // whether char is signed or not.
  return !token.empty() && std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7f; });
}

// One request of the Discord sign-in; a value ends the wait.
std::optional<Completion> discord_request(const Socket& connection, const HttpRequest& request, std::string_view state) {
  if (request.method == "GET" && request.target.starts_with("/callback")) {
    // Without an error in the query, a token can only be in the fragment, which is not part of the
    // request. The page is sent to read it and the wait goes on.
    if (request.target.find("error=") == std::string::npos) {
      write_http_response(connection, "200 OK", kHtml, discord_callback_page());
      return std::nullopt;
    }
    // A cancellation ends the sign-in, so it must carry our state too. Without this check a
    // request with just "error=" in it could end the wait.
    if (!state_matches(query_param(request.target, "state").value_or(""), state)) {
      write_http_response(connection, "403 Forbidden", "text/plain", "Forbidden");
      return std::nullopt;
    }
    write_http_response(connection, "200 OK", kHtml, build_cancel_page());
    return Completion(std::unexpected(std::string("Discord authorization was cancelled.")));
  }
  if (request.method == "POST" && request.target.starts_with("/complete")) {
    const auto body = accepted_completion(connection, request, state, "application/json", R"({"ok":false})");
    if (!body) return std::nullopt;
    // Answered before the content is judged: it tells the page that its post arrived, not that the
    // sign-in worked.
    write_http_response(connection, "200 OK", "application/json", R"({"ok":true})");
    // An error wins over a token sent in the same post.
    if (auto error = text_member(*body, "error"); !error.empty())
      return Completion(std::unexpected(fmt::format("Discord login error: {}", error)));
    if (auto token = text_member(*body, "access_token"); usable_token(token)) return Completion(std::move(token));
    return Completion(std::unexpected(std::string("No access token returned by Discord.")));
  }
  write_http_response(connection, "404 Not Found", "text/plain", "Not Found");
  return std::nullopt;
}

// One request of the hosted-project sign-in; a value ends the wait.
std::optional<Completion> hosted_request(const Socket& connection, const HttpRequest& request, std::string_view state) {
  // Matched before the page below, which answers all other requests, whatever their path.
  if (request.method == "POST" && request.target.starts_with("/complete")) {
    const auto body = accepted_completion(connection, request, state, "text/plain", "Forbidden");
    if (!body) return std::nullopt;
    write_http_response(connection, "200 OK", "text/plain", "OK");
    const json& result = (*body)["result"];
    return Completion(result.is_string() ? result.get<std::string>() : std::string());
  }
  // The path of the redirect address belongs to the caller of run_hosted_login, so no particular
  // one is expected here.
  write_http_response(connection, "200 OK", kHtml, hosted_callback_page());
  return std::nullopt;
}

using RequestHandler = std::optional<Completion> (*)(const Socket&, const HttpRequest&, std::string_view);

// Serves requests until one completes the sign-in, a lasting accept failure, or the deadline.
std::optional<Completion> serve(const Listener& listener, std::string_view state, RequestHandler handle,
                                SteadyTime deadline, std::chrono::milliseconds request_timeout) {
  // Lives as long as the wait, so connections only half read when serve returns go away with it.
  RequestReader reader(listener, request_timeout);
  for (;;) {
    auto ready = reader.next(deadline);
    if (!ready) return Completion(std::unexpected(fmt::format("OAuth listener error: {}", ready.error())));
    // None stands for the deadline alone. A failed listener comes back as a Completion with an
    // error, so callers can tell the two apart.
    if (!*ready) return std::nullopt;
    const auto& [connection, request] = **ready;
    // Must come before the handler, which is given *request and relies on it holding a value.
    if (refused(connection, request, listener.port)) continue;
    if (auto done = handle(connection, *request, state)) return done;
  }
}

// The port's listener: the one a sign-in that ended early still holds, else a new one.
std::expected<Listener, std::string> listen_on(std::uint16_t port) {
  // Port 0 asks for any free port, while held listeners are filed under their real number, so
  // there is nothing to look for.
  if (port != 0) {
    // Blocks until the holding thread has let go: usually about 100 ms at most, longer while it is
    // still sending an answer.
    if (auto held = take_held(port)) return std::move(*held);
  }
  return bind_loopback(port);
}

// Opens the browser on a private page leading to `url`: no command line carries it. When no
// browser opens, `by_hand` (if given) is handed the address and the page is kept all the same.
std::expected<RedirectPage, std::string> open_privately(const std::string& url, const std::filesystem::path& folder,
                                                        const BrowserOpener& open_browser,
                                                        const AddressByHand& by_hand = {}) {
  auto page = RedirectPage::write(url, folder);
  if (!page) return std::unexpected(page.error());
  if (auto opened = open_browser(page->path().string()); !opened) {
    // Without by_hand nobody could learn the address, so waiting would be useless and the sign-in
    // fails at once.
    if (!by_hand) return std::unexpected(opened.error());
    log::warn(log::target::discord, "no browser opened the sign-in ({}): it waits for its address opened by hand",
              opened.error());
    by_hand(url, opened.error());
  }
  return page;
}

std::expected<std::string, std::string> wait_for_discord_token(const std::string& client_id,
                                                               const DiscordLoginOptions& options) {
  // Comes first because the redirect address below needs the port really bound, which differs from
  // options.port when that is 0.
  auto listener = listen_on(options.port);
  if (!listener)
    return std::unexpected(fmt::format("Could not open local OAuth callback port {}: {}", options.port, listener.error()));
  auto state = new_state();
  if (!state) return std::unexpected(fmt::format("OAuth socket setup failed: {}", state.error()));
  // response_type=token makes Discord return the token in the fragment, which the callback page
  // then posts. The redirect address is written already encoded, since it is itself a query value.
  const auto url = fmt::format(
      "{}/oauth2/authorize?client_id={}&response_type=token&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback"
      "&scope=identify&prompt=consent&state={}",
      options.web_base, client_id, listener->port, *state);
  // Kept in a variable until the function returns, so the page is still there while the browser
  // loads it and serve waits.
  auto page = open_privately(url, options.page_folder, options.open_browser, options.address_by_hand);
  if (!page) return std::unexpected(page.error());
  // Counted from after the browser was opened. The same moment later limits hold_until, so holding
  // the port adds nothing to the total wait.
  const SteadyTime deadline = std::chrono::steady_clock::now() + options.wait;
  auto done = serve(*listener, *state, discord_request, deadline, options.request_timeout);
  if (!done) return std::unexpected(login_timeout_error());
  // Ended early: the browser may still be sent here, with a token. Nobody else gets the
  // port meanwhile.
  if (!*done) hold_until(std::move(*listener), deadline, options.request_timeout);
  return *done;
}

}  // namespace

DiscordLoginOptions default_discord_login_options(BrowserOpener opener) {
  DiscordLoginOptions options;
  // An environment variable can point the profile request at another base address. Unset or empty,
  // the default of the options stays.
  if (auto base = runtime::env_text("ORVEX_DISCORD_API_BASE"); !base.empty()) options.api_base = base;
  options.open_browser = std::move(opener);
  return options;
}

HostedLoginOptions default_hosted_login_options(BrowserOpener opener) {
  HostedLoginOptions options;
  options.open_browser = std::move(opener);
  return options;
}

std::string login_timeout_error() {
  return "Discord login timed out. Make sure http://127.0.0.1:28491/callback is added under OAuth2 → Redirects in "
         "your Discord Developer Portal app.";
}

std::expected<settings::DiscordUserProfile, std::string> fetch_discord_profile(const std::string& token,
                                                                              const DiscordLoginOptions& options) {
  // The header goes in on standard input ("-H @-"): other users can read a command line.
  const std::string header = fmt::format("Authorization: Bearer {}\n", settings::trim_white_space(token));
  // The status code does not make curl fail here, as no option asks for it, so an error reply from
  // Discord still arrives as JSON and its message is read below. curl gives up after 12 s, ahead
  // of the 20 s limit on the process, and can report the reason itself.
  auto ran = runtime::run_process({options.curl, "-sS", "--max-time", "12", "-H", "@-", "-H",
                                   "Accept: application/json", options.api_base + "/api/v10/users/@me"},
                                  header, std::chrono::seconds(20));
  if (!ran) return std::unexpected(fmt::format("Failed to reach Discord API: {}", ran.error()));
  if (!ran->ok())
    return std::unexpected(fmt::format("Discord API request failed: {}",
                                       ran->timed_out ? "timed out" : settings::trim_white_space(ran->err)));
  json reply;
  try {
    reply = json::parse(ran->out);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("Invalid Discord profile response: {}", e.what()));
  }
  // Tested before the profile is parsed, so a refused token is reported in Discord's own words and
  // not as an incomplete profile.
  if (reply.is_object() && reply.contains("message") && reply["message"].is_string())
    return std::unexpected(fmt::format("Discord authorization rejected: {}", reply["message"].get<std::string>()));
  if (auto profile = discord::parse_discord_user(reply)) return *profile;
  return std::unexpected(std::string("Discord API returned an incomplete user profile"));
}

std::expected<nlohmann::ordered_json, std::string> run_discord_login(discord::DiscordManager& manager,
                                                                     const DiscordLoginOptions& options) {
  const auto client_id =
      discord::normalize_client_id(manager.config->get().client_id, manager.options.built_in_client_id);
  // Digits only, because the id goes into the authorization address without being encoded.
  if (client_id.empty() || client_id.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected(std::string(
        "Orvex's universal Discord Application ID isn't configured in this build yet. Set ORVEX_DISCORD_CLIENT_ID "
        "once and rebuild."));
  // Sets the flag and reads its old value in one step, so of two callers at once just one goes on.
  // The other leaves before clear exists and does not reset the flag of the first.
  if (manager.login_pending.exchange(true))
    return std::unexpected(std::string("A Discord login window is already waiting for authorization."));
  // Resets the flag on each way out from here on, early returns and exceptions included. Otherwise
  // one failed sign-in would block later ones.
  struct ClearPending {
    std::atomic<bool>& flag;
    ~ClearPending() { flag = false; }
  } clear{manager.login_pending};
  auto token = wait_for_discord_token(client_id, options);
  if (!token) return std::unexpected(token.error());
  // Fetched before anything is stored, so a token that Discord refuses leaves the stored sign-in
  // as it was.
  auto profile = fetch_discord_profile(*token, options);
  if (!profile) return std::unexpected(profile.error());
  discord::store_discord_sign_in(manager, client_id, std::move(*token), std::move(*profile));
  // login_pending is still set during this wait, so no second sign-in can start in it.
  std::this_thread::sleep_for(options.settle);
  return discord::build_discord_status(manager, "");
}

// Puts the state where the browser will bring it back. If redirect_to leads to our own port, the
// state goes inside that address: a value ending in "%2Fcb" then ends in "%2Fcb%3Fstate%3DS" for
// state S. In other cases it becomes a parameter of auth_url itself.
std::string with_state(const std::string& auth_url, std::string_view state, std::uint16_t port) {
  // The slash at the end closes the port number: without it, port 5000 would also match an address
  // on port 50001.
  const auto own = fmt::format("http://127.0.0.1:{}/", port);
  const auto key = auth_url.find("redirect_to=");
  // Accepts the name only at the start of a parameter, so a longer name that ends in "redirect_to"
  // does not count.
  if (key != std::string::npos && (key == 0 || auth_url[key - 1] == '?' || auth_url[key - 1] == '&')) {
    const auto start = key + std::string_view("redirect_to=").size();
    // npos is the largest value, so the minimum is whichever of "&" and "#" comes first, or npos
    // when the value runs to the end.
    const auto end = std::min(auth_url.find('&', start), auth_url.find('#', start));
    const auto length = end == std::string::npos ? std::string::npos : end - start;
    const auto redirect = percent_decode(std::string_view(auth_url).substr(start, length));
    if (redirect.starts_with(own)) {
      // Added to the decoded address, then the whole is encoded again, so the new "?" or "&" stays
      // part of the redirect_to value and does not split the outer query.
      const auto marked = fmt::format("{}{}state={}", redirect, redirect.find('?') == std::string::npos ? '?' : '&', state);
      return auth_url.substr(0, start) + percent_encode(marked) + (end == std::string::npos ? "" : auth_url.substr(end));
    }
  }
  // Parameters must stand before the fragment: "p#f" becomes "p?state=S#f", and "p?a=1#f" becomes
  // "p?a=1&state=S#f".
  const auto fragment = auth_url.find('#');
  const auto base = auth_url.substr(0, fragment);
  const auto rest = fragment == std::string::npos ? std::string() : auth_url.substr(fragment);
  return fmt::format("{}{}state={}{}", base, base.find('?') == std::string::npos ? '?' : '&', state, rest);
}

std::expected<std::string, std::string> run_hosted_login(const std::string& auth_url,
                                                         const HostedLoginOptions& options) {
  auto listener = bind_loopback(options.port);
  if (!listener)
    return std::unexpected(fmt::format("Failed binding local OAuth callback port {}: {}", options.port, listener.error()));
  auto state = new_state();
  if (!state) return std::unexpected(state.error());
  // No address_by_hand is passed, so this sign-in ends with an error when no browser opens. The
  // page stays in its variable until the wait is over.
  auto page = open_privately(with_state(auth_url, *state, listener->port), options.page_folder, options.open_browser);
  if (!page) return std::unexpected(page.error());
  auto done = serve(*listener, *state, hosted_request, std::chrono::steady_clock::now() + options.wait,
                    options.request_timeout);
  if (!done) return std::unexpected(std::string("Sign-in timed out in browser."));
  return *done;
}

}  // namespace orvex::signin
