#include "hosted/service.hpp"

#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "framework/range_header.hpp"
#include "framework/local_files.hpp"
#include "runtime/log.hpp"
#include "runtime/replace_file.hpp"

namespace orvex::hosted {

using nlohmann::json;

namespace {

constexpr std::string_view kLog = "orvex-hosted";
constexpr std::string_view kBucket = "orvex-media";
// Sizes in bytes: 8 MiB for an image and 50 MiB for a clip. body_limit admits the clip size for
// every upload, because the media type is only judged later, in storage_write.
constexpr std::uint64_t kImageLimit = 8388608;
constexpr std::uint64_t kClipLimit = 52428800;
constexpr std::uint64_t kJsonLimit = 1 << 20;
// Counted from the authorize request. It has to cover the provider step as well, since callback
// measures against the same start time.
constexpr auto kFlowLifetime = std::chrono::minutes(10);
constexpr std::size_t kLogEntries = 2000;

Response json_answer(int status, const json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Response auth_error(int status, std::string_view code, std::string_view msg) {
  return json_answer(status, json{{"code", status}, {"error_code", code}, {"msg", msg}});
}

// All four keys are present in every answer: empty details become JSON null rather than an empty
// string, and hint is null.
Response rest_error(int status, std::string_view code, std::string_view message, std::string_view details = "") {
  return json_answer(status, json{{"code", code}, {"details", details.empty() ? json() : json(details)},
                                  {"hint", nullptr}, {"message", message}});
}

// The status appears twice in different types: as the number of the HTTP response and as text in
// the body, so a 404 carries "statusCode": "404".
Response storage_error(int status, std::string_view error, std::string_view message) {
  return json_answer(status, json{{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

Response redirect(const std::string& location) {
  Response r;
  r.status = 302;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", location);
  return r;
}

// Gives 48 hexadecimal digits from 24 random bytes. getrandom may deliver fewer bytes than asked
// or be interrupted by a signal, so the loop goes on from the offset reached until the buffer is
// full.
std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Percent-encodes everything but the unreserved characters, including non-ASCII bytes because of
// the FALSE, so "a b&c" becomes "a%20b%26c". The text can then stand as one value in a query or
// fragment. GLib allocates the result, hence the copy and g_free.
std::string escape(std::string_view text) {
  std::string t(text);
  char* e = g_uri_escape_string(t.c_str(), nullptr, FALSE);
  std::string out(e);
  g_free(e);
  return out;
}

// The first pair with the key wins when a key is repeated. A key present with an empty value gives
// an empty string, not nullopt.
std::optional<std::string> query_value(const QueryPairs& q, std::string_view key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return std::nullopt;
}

// Returns an empty string for a missing header, another scheme or a bare "Bearer ", so callers
// need to test for emptiness only. The 7 is the length of "Bearer " with its space.
std::string bearer_of(const Request& request) {
  const auto* h = request.header("authorization");
  if (!h) return "";
  std::string_view v = *h;
  if (v.size() > 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::string(v.substr(7));
  return "";
}

// The false turns exceptions off, so malformed text comes back as a discarded value and is mapped
// to nullopt. The JSON text null is valid and gives a present value, which is why callers that
// need an object check is_object as well.
std::optional<json> parse_json(const std::string& body) {
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A missing key and a value of another type both read as an empty string, so the number 5 under
// "email" counts as no email. Nothing is converted or thrown.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : "";
}

// A status for a database refusal, as the table interface reports it.
int status_of(const PgError& e, bool signed_in) {
  // Unique (23505) and foreign key (23503) violations are picked out before the general class 23
  // test below, which would otherwise report them as 400. A check violation, 23514, does fall
  // through to 400.
  if (e.sqlstate == "23505" || e.sqlstate == "23503") return 409;
  // Insufficient privilege: a caller without a session gets 401, as signing in may help, while a
  // signed-in one gets 403.
  if (e.sqlstate == "42501") return signed_in ? 403 : 401;
  // Class 22 is bad data, such as text that is no number, and class 23 the remaining constraint
  // violations. 42703 is an undefined column and 42804 a type mismatch. All of them are put down
  // to the request, anything else to the server.
  if (e.sqlstate.starts_with("22") || e.sqlstate.starts_with("23") || e.sqlstate == "42703" || e.sqlstate == "42804")
    return 400;
  return 500;
}

// Only refusals that end as 500 are logged; the others are ordinary answers to the caller's input.
// An error without an SQLSTATE matches no case in status_of, so it is a 500 and gets the code
// PGRST000.
Response db_refusal(const PgError& e, bool signed_in) {
  const int status = status_of(e, signed_in);
  if (status == 500) log::error(kLog, "database: {} {}", e.sqlstate, e.message);
  return rest_error(status, e.sqlstate.empty() ? "PGRST000" : e.sqlstate, e.message, e.detail);
}

Response unavailable() { return rest_error(503, "PGRST000", "Database client error. Retrying the connection."); }

// An object name: "<folder>/<file>" segments of letters, digits, '.', '_' and '-', no
// "." or ".." segment (the database checks the same).
bool good_object_name(const std::string& name) {
  // The trailing + on the group demands at least one slash: "u1/a.png" passes, while "a.png",
  // "/a.png" and "u1//a.png" do not. The second pattern rejects whole segments of one or two dots,
  // so "u1/../a" fails but "u1/..a" passes. The length test stands first and keeps overlong names
  // away from the regex engine. The patterns are static so that they are compiled once.
  static const std::regex shape("^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)+$");
  static const std::regex dots("(^|/)\\.\\.?(/|$)");
  return name.size() <= 1024 && std::regex_match(name, shape) && !std::regex_search(name, dots);
}

// Doubles as the list of accepted media types: nullopt means the type is not stored at all. It
// compares exact text and so relies on media_type having lowercased the value and dropped its
// parameters.
std::optional<std::uint64_t> type_limit(const std::string& type) {
  if (type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif") return kImageLimit;
  if (type == "video/mp4" || type == "video/webm") return kClipLimit;
  return std::nullopt;
}

// Cuts at the first ';', removes white space and lowercases, so "Image/PNG; q=1" becomes
// "image/png". Without a ';' find returns npos and substr keeps the whole value. A missing header
// gives an empty string, which matches no accepted type.
std::string media_type(const Request& request) {
  const auto* h = request.header("content-type");
  std::string t = h ? h->substr(0, h->find(';')) : "";
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// redirect_to must come back to this machine: http on a loopback host with a port, no
// credentials and no fragment.
bool loopback_redirect(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const bool ok = scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1") &&
                  g_uri_get_port(uri) > 0 && g_uri_get_userinfo(uri) == nullptr && g_uri_get_fragment(uri) == nullptr;
  g_uri_unref(uri);
  return ok;
}

std::string append_query(const std::string& address, const std::string& pairs) {
  return address + (address.find('?') == std::string::npos ? "?" : "&") + pairs;
}

// Used when no identity was set through the test configuration. The keys differ by provider and
// must stay those which provider_metadata and provider_id_of read: "sub", "name" and "picture" for
// google, "id", "username", "global_name" and "avatar_url" otherwise.
json default_identity(const std::string& provider) {
  if (provider == "google")
    return {{"sub", "100000000000000000001"}, {"email", "player.google@example.test"}, {"name", "Google Player"},
            {"picture", ""}};
  return {{"id", "100000000000000001"}, {"username", "discord_player"}, {"global_name", "Discord Player"},
          {"email", "player.discord@example.test"}, {"avatar_url", ""}};
}

// The user metadata a provider sign-in leaves, from the provider's identity.
json provider_metadata(const std::string& provider, const json& id) {
  if (provider == "google") {
    const auto email = text_of(id, "email");
    auto username = email.substr(0, email.find('@'));
    return {{"iss", "https://accounts.google.com"}, {"sub", text_of(id, "sub")}, {"provider_id", text_of(id, "sub")},
            {"email", email}, {"email_verified", true}, {"name", text_of(id, "name")},
            {"full_name", text_of(id, "name")}, {"avatar_url", text_of(id, "picture")},
            {"picture", text_of(id, "picture")}, {"auth_provider", "google"}, {"username", username},
            {"display_name", text_of(id, "name")}};
  }
  const auto username = text_of(id, "username");
  // The display name falls back to the username when global_name is absent or empty. custom_claims
  // below still carries the value as the provider gave it, which may be empty.
  auto display = text_of(id, "global_name");
  if (display.empty()) display = username;
  return {{"iss", "https://discord.com/api"}, {"sub", text_of(id, "id")}, {"provider_id", text_of(id, "id")},
          {"email", text_of(id, "email")}, {"email_verified", true}, {"name", username}, {"full_name", display},
          {"custom_claims", {{"global_name", text_of(id, "global_name")}}}, {"avatar_url", text_of(id, "avatar_url")},
          {"picture", text_of(id, "avatar_url")}, {"auth_provider", "discord"}, {"username", username},
          {"display_name", display}, {"discord_handle", username}};
}

std::string provider_id_of(const std::string& provider, const json& id) {
  return text_of(id, provider == "google" ? "sub" : "id");
}

// The input checks come before ensure, so a request that would be refused anyway never touches the
// connection. It reads nothing from Service: the settings arrive as arguments, which lets
// account_work bind them and run this on whichever connection it is handed.
Response sign_up(PgConnection& db, const std::string& email, const std::string& password, const json& data,
                 bool confirm, const std::string& lifetime) {
  if (email.find('@') == std::string::npos || email.size() > 320)
    return auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  if (password.size() < 6) return auth_error(422, "weak_password", "Password should be at least 6 characters.");
  // size() counts bytes, not characters, so a password of 40 two-byte letters is 80 and is
  // refused.
  if (password.size() > 72) return auth_error(422, "weak_password", "Password cannot be longer than 72 characters");
  if (!data.is_object()) return auth_error(400, "validation_failed", "data must be an object");
  if (!db.ensure()) return unavailable();
  // Parameters travel as text, so the boolean and the integer are passed as strings and cast in
  // the SQL. The result is JSON cast to text and goes out as the body unparsed.
  auto answer = db.exec("SELECT auth.sign_up($1, $2, $3::jsonb, $4::boolean, $5::integer)::text",
                        {email, password, data.dump(), confirm ? "true" : "false", lifetime});
  if (!answer) {
    // A unique violation is given the account interface's own code here; db_refusal would report
    // it as a 409 in the table interface's form.
    if (answer.error().sqlstate == "23505") return auth_error(422, "user_already_exists", "User already registered");
    return db_refusal(answer.error(), false);
  }
  Response r;
  r.body = answer->scalar().value_or("null");
  return r;
}

Response password_grant(PgConnection& db, const std::string& email, const std::string& password,
                        const std::string& lifetime) {
  if (!db.ensure()) return unavailable();
  auto answer = db.exec("SELECT auth.password_grant($1, $2, $3::integer)::text", {email, password, lifetime});
  if (!answer) {
    // This refusal is recognised by the message text the database function raises, so the two must
    // change together. A null result, by contrast, is no error and means invalid credentials,
    // handled below.
    if (answer.error().message == "email_not_confirmed")
      return auth_error(400, "email_not_confirmed", "Email not confirmed");
    return db_refusal(answer.error(), false);
  }
  if (!answer->scalar()) return auth_error(400, "invalid_credentials", "Invalid login credentials");
  Response r;
  r.body = *answer->scalar();
  return r;
}

}  // namespace

// Looks the name up exactly as given, so callers must pass it in lower case. The pointer refers
// into headers and lasts only as long as the request; nullptr means the header is absent.
const std::string* Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

Service::Service(PgConnection db, Catalogue catalogue, ServiceOptions options)
    : db_(std::move(db)), catalogue_(std::move(catalogue)), options_(std::move(options)) {}

// An upper bound for reading the body, chosen from method and path alone. The tighter limit for an
// image, 8 MiB, is applied by storage_write once the type is known.
std::uint64_t Service::body_limit(const std::string& method, const std::string& path) {
  if ((method == "POST" || method == "PUT") && path.starts_with("/storage/v1/object/")) return kClipLimit;
  return kJsonLimit;
}

// Must agree with the routes in handle that read request.body. screen answers a request at once
// when this is false, so a new route that needs a body but is not listed here would run with the
// head alone.
bool Service::takes_body(const Request& head) const {
  const auto& m = head.method;
  const auto& p = head.path;
  if (p == "/auth/v1/signup" || p == "/auth/v1/token" || p == "/auth/v1/logout") return m == "POST";
  if (p.starts_with("/rest/v1/")) return m == "POST" || m == "PATCH" || m == "PUT";
  if (p.starts_with("/storage/v1/object/") && !p.starts_with("/storage/v1/object/public/"))
    return m == "POST" || m == "PUT";
  return p.starts_with("/test/") && options_.test_switches && m == "POST";
}

std::optional<Response> Service::screen(const Request& head, std::uint64_t declared) {
  // A route that reads no body (public objects are read-only, an unknown path is 404) is
  // answered as it stands: its body would only be read to be dropped.
  if (!takes_body(head)) return handle(head);
  // A declared size equal to the limit still passes. The 413 has the storage form on every path,
  // including accounts and tables.
  if (declared > body_limit(head.method, head.path))
    return storage_error(413, "Payload too large", "The object exceeded the maximum allowed size");
  const auto& p = head.path;
  // Refusing here spares the transfer of a body that would be dropped. An empty result means the
  // body should be read and the request passed to handle, which checks the key and token again, so
  // a token that ends during a long upload is still refused. Table requests need only the key,
  // uploads also a user. Test controls pass unchecked.
  if (p.starts_with("/auth/v1/")) return auth_key_refusal(head);
  if (p.starts_with("/rest/v1/")) return caller_of(head, true, false).refusal;
  if (p.starts_with("/storage/v1/object/")) return caller_of(head, true, true).refusal;
  return std::nullopt;
}

// Turns a sign-up or password sign-in into a function that can run later on another connection.
// Everything it needs is copied by the [=] captures, including the lifetime and confirm_email as
// they stand now, so it holds no reference to the Service or the request. nullopt means the
// request is something else or is malformed, and auth gives the answer.
std::optional<AccountWork> Service::account_work(const Request& request) const {
  if (request.method != "POST" || auth_key_refusal(request)) return std::nullopt;
  // A query with broken escapes is read as empty, so it has no grant_type and is not taken for a
  // password sign-in.
  const auto query = parse_query(request.query).value_or(QueryPairs{});
  const bool signup = request.path == "/auth/v1/signup";
  const bool password = request.path == "/auth/v1/token" && query_value(query, "grant_type") == "password";
  if (!signup && !password) return std::nullopt;
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto lifetime = std::to_string(config_.token_lifetime);
  auto email = text_of(*body, "email"), secret = text_of(*body, "password");
  if (password)
    return [=](PgConnection& db) { return password_grant(db, email, secret, lifetime); };
  // An absent "data" becomes an empty object, while a present one of another type is passed on and
  // refused by sign_up.
  json data = body->contains("data") ? (*body)["data"] : json::object();
  const bool confirm = config_.confirm_email;
  return [=](PgConnection& db) { return sign_up(db, email, secret, data, confirm, lifetime); };
}

// The qualified name picks the free function above. A plain unavailable() in this scope would name
// this member and call itself without end.
Response Service::unavailable() { return hosted::unavailable(); }

Response Service::busy() {
  auto r = json_answer(503, json{{"message", "The server is busy; try again shortly"}});
  r.headers.emplace_back("Retry-After", "2");
  return r;
}

std::optional<Response> Service::auth_key_refusal(const Request& request) const {
  const auto* key = request.header("apikey");
  if (!key || *key != options_.key)
    return json_answer(401, json{{"message", key ? "Invalid API key" : "No API key found in request"}});
  return std::nullopt;
}

// The result has three forms: refusal set, user_id set, or both empty, which is an anonymous
// caller and possible only when need_user is false. Callers must look at refusal first. The key is
// checked before the token, so a request without the key costs no database query.
Service::Caller Service::caller_of(const Request& request, bool need_key, bool need_user) {
  Caller c;
  const bool storage = request.path.starts_with("/storage/");
  const bool rest = request.path.starts_with("/rest/");
  if (need_key) {
    const auto* key = request.header("apikey");
    if (!key || *key != options_.key) {
      c.refusal = json_answer(401, json{{"message", key ? "Invalid API key" : "No API key found in request"},
                                        {"hint", "Send the project's publishable key in the apikey header."}});
      return c;
    }
  }
  const auto token = bearer_of(request);
  // The publishable key sent as the bearer token counts as no user rather than as a bad token, so
  // such a request goes on as anonymous.
  if (token.empty() || token == options_.key) {
    if (need_user) {
      c.refusal = storage ? storage_error(401, "Unauthorized", "Missing or invalid authorization")
                          : auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    }
    return c;
  }
  if (!db_.ensure()) {
    c.refusal = unavailable();
    return c;
  }
  auto uid = db_.exec("SELECT auth.user_for_token($1)::text", {token});
  // A query that succeeds with a null result means the token is unknown or expired. A query that
  // fails is logged as well, and both get the 401 in the form of the interface that was called. A
  // token that is present but not accepted is never downgraded to anonymous.
  if (uid && uid->scalar()) {
    c.user_id = *uid->scalar();
    return c;
  }
  if (!uid) log::warn(kLog, "token check failed: {}", uid.error().message);
  if (storage) c.refusal = storage_error(401, "Unauthorized", "invalid JWT: the token is expired or unknown");
  else if (rest) c.refusal = rest_error(401, "PGRST301", "JWT expired");
  else c.refusal = auth_error(401, "bad_jwt", "invalid JWT: the token is expired or unknown");
  return c;
}

Injection Service::injection_for(const Request& request) {
  Injection out;
  if (!options_.test_switches || request.path.starts_with("/test/")) return out;
  // Rules are tried in the order they were added and the first match ends the search, so an early
  // broad rule hides later ones. An empty method matches every method, and the path matches as a
  // prefix: "/rest/v1/" covers all tables.
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!request.path.starts_with(it->path)) continue;
    out.delay = it->delay;
    // A rule with status 0 only delays: answer stays empty. A null body is replaced by a default
    // message.
    if (it->status > 0) {
      out.answer = json_answer(it->status, it->body.is_null() ? json{{"message", "injected failure"}} : it->body);
    }
    // A rule with times 2 applies to two requests and is removed during the second. Zero or a
    // negative count never reaches the erase and stays until cleared. The erase invalidates the
    // iterator, so the break must follow directly.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    break;
  }
  return out;
}

void Service::record(const Request& request, int status) {
  if (!options_.test_switches || request.path.starts_with("/test/")) return;
  log_.push_back({{"method", request.method},
                  {"path", request.path},
                  {"query", request.query},
                  {"status", status}});
  // One entry is added per call, so dropping one from the front is enough to hold the log at 2000
  // entries, with the newest last.
  if (log_.size() > kLogEntries) log_.erase(log_.begin());
}

Response Service::handle(const Request& request) {
  const auto& p = request.path;
  try {
    // The offsets are the prefix lengths: 9 for "/auth/v1/" and "/rest/v1/", 19 for
    // "/storage/v1/object/". They have to change along with the prefixes.
    if (p.starts_with("/auth/v1/")) return auth(request, p.substr(9));
    if (p.starts_with("/rest/v1/")) return rest(request, p.substr(9));
    if (p.starts_with("/storage/v1/object/")) {
      std::string rest = p.substr(19);
      // With "public/" removed (7 characters), both forms have the same shape, bucket then name.
      // As a result a bucket called "public" could not be addressed on the authenticated routes.
      const bool is_public = rest.starts_with("public/");
      if (is_public) rest = rest.substr(7);
      // Only the first slash separates: "orvex-media/u1/a.png" gives the bucket "orvex-media" and
      // the name "u1/a.png". The name is decoded after the split, so an encoded slash cannot move
      // the boundary, and good_object_name later judges the decoded text.
      const auto slash = rest.find('/');
      if (slash == std::string::npos) return storage_error(400, "InvalidKey", "Invalid key");
      auto bucket = rest.substr(0, slash);
      auto name = framework::percent_decode(rest.substr(slash + 1));
      if (!name) return storage_error(400, "InvalidKey", "Invalid key");
      if (is_public) {
        if (request.method != "GET" && request.method != "HEAD") return storage_error(405, "Method Not Allowed", "");
        return storage_read(request, bucket, *name);
      }
      if (request.method == "POST" || request.method == "PUT") return storage_write(request, bucket, *name);
      if (request.method == "DELETE") return storage_delete(request, bucket, *name);
      return storage_error(405, "Method Not Allowed", "Method not allowed");
    }
    // The 15 is the 5 characters of "/idp/" plus the 10 of "/authorize": "/idp/google/authorize"
    // has 21, which leaves 6 for "google".
    if (p.starts_with("/idp/") && p.ends_with("/authorize")) return identity_provider(request, p.substr(5, p.size() - 15));
    // With the switches off, the condition fails and the path gets the same 404 as an unknown one.
    if (p.starts_with("/test/") && options_.test_switches) return test(request, p.substr(6));
  } catch (const std::exception& e) {
    // Exceptions from below, such as a JSON value of the wrong type in a test control, end here.
    // The text goes to the log and the caller sees only a general message.
    log::error(kLog, "{} {} failed: {}", request.method, request.path, e.what());
    return rest_error(500, "PGRST000", "internal error");
  }
  return rest_error(404, "PGRST125", "Invalid path specified in request URL");
}

// ---- accounts ------------------------------------------------------------------------------

Response Service::auth(const Request& request, const std::string& what) {
  const auto query = parse_query(request.query).value_or(QueryPairs{});
  if (what == "authorize" && request.method == "GET") {
    const auto provider = query_value(query, "provider").value_or("");
    const auto redirect_to = query_value(query, "redirect_to").value_or("");
    // contains comes first because operator[] would add an entry for whatever provider name the
    // request carries.
    if (!config_.providers.contains(provider) || !config_.providers[provider])
      return auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled");
    if (!loopback_redirect(redirect_to))
      return auth_error(400, "validation_failed", "redirect_to is not an allowed address");
    const auto now = std::chrono::steady_clock::now();
    // Sign-ins abandoned half-way are cleared only here, when a new one starts. callback therefore
    // checks the age itself.
    std::erase_if(flows_, [&](const auto& f) { return now - f.second.started > kFlowLifetime; });
    const auto flow = random_token();
    flows_[flow] = Flow{provider, redirect_to, now};
    return redirect(fmt::format("/idp/{}/authorize?state={}", provider, flow));
  }
  // authorize and callback stand before the key check because a browser gets there by navigation
  // or redirect and cannot add an apikey header. Routes placed below this line require the key.
  if (what == "callback" && request.method == "GET") return callback(request);

  if (auto refused = auth_key_refusal(request)) return *refused;

  if (what == "settings" && request.method == "GET") {
    return json_answer(200, json{{"external",
                                  {{"email", true}, {"phone", false}, {"google", config_.providers["google"]},
                                   {"discord", config_.providers["discord"]}}},
                                 {"disable_signup", false},
                                 {"mailer_autoconfirm", !config_.confirm_email},
                                 {"phone_autoconfirm", false}});
  }
  if (what == "user" && request.method == "GET") {
    const auto token = bearer_of(request);
    if (token.empty()) return auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    if (!db_.ensure()) return unavailable();
    auto user = db_.exec("SELECT auth.user_of_token($1)::text", {token});
    if (!user) return db_refusal(user.error(), false);
    if (!user->scalar()) return auth_error(401, "bad_jwt", "invalid JWT: the token is expired or unknown");
    Response r;
    r.body = *user->scalar();
    return r;
  }
  if (what == "logout" && request.method == "POST") {
    const auto token = bearer_of(request);
    if (token.empty()) return auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    if (!db_.ensure()) return unavailable();
    auto ended = db_.exec("SELECT auth.logout($1)::text", {token});
    if (!ended) return db_refusal(ended.error(), false);
    // Anything but the text "true" counts as no session ended, a null result included.
    if (ended->scalar() != "true") return auth_error(401, "bad_jwt", "invalid JWT: the token is expired or unknown");
    Response r;
    r.status = 204;
    return r;
  }
  if (request.method != "POST" || (what != "signup" && what != "token"))
    return auth_error(404, "not_found", "Not found");

  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return auth_error(400, "bad_json", "Could not parse request body as JSON");
  if (!db_.ensure()) return unavailable();
  const auto lifetime = std::to_string(config_.token_lifetime);

  // Sign-up and the password grant share the code that account_work hands out; here it runs at
  // once on db_. The key, the method and the body have been checked by now, so an empty result
  // leaves only a token request with another grant type.
  if (auto work = account_work(request)) return (*work)(db_);

  const auto grant = query_value(query, "grant_type").value_or("");
  if (grant == "refresh_token") {
    auto answer =
        db_.exec("SELECT auth.refresh_grant($1, $2::integer)::text", {text_of(*body, "refresh_token"), lifetime});
    if (!answer) return db_refusal(answer.error(), false);
    // A null result is the database's way of saying that the refresh token was not accepted; a
    // missing or non-string refresh_token is sent as an empty string.
    if (!answer->scalar())
      return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    Response r;
    r.body = *answer->scalar();
    return r;
  }
  return auth_error(400, "validation_failed", "unsupported_grant_type");
}

Response Service::identity_provider(const Request& request, const std::string& provider) {
  const auto query = parse_query(request.query).value_or(QueryPairs{});
  const auto state = query_value(query, "state").value_or("");
  // state must be a flow that authorize has opened, so this page cannot be used on its own. The
  // flow stays in the map, since callback needs it to find the redirect address.
  if (!config_.providers.contains(provider) || !config_.providers[provider] || !flows_.contains(state))
    return auth_error(400, "validation_failed", "Unknown authorization request");
  // Only "deny" refuses; any other decision, or none, continues as consent. The refusal travels
  // through callback too, which closes the flow and informs the application.
  if (config_.decision[provider] == "deny")
    return redirect(fmt::format("/auth/v1/callback?state={}&error=access_denied&error_description={}", state,
                                escape("The user denied the request")));
  auto identity = config_.identity.contains(provider) ? config_.identity[provider] : default_identity(provider);
  const auto code = random_token();
  // The code is tied to the provider and the state it was issued for. The identity is copied into
  // the grant, so a later change of the test configuration does not affect a sign-in under way.
  grants_[code] = Grant{provider, identity, state, std::chrono::steady_clock::now()};
  return redirect(fmt::format("/auth/v1/callback?state={}&code={}", state, code));
}

Response Service::callback(const Request& request) {
  const auto query = parse_query(request.query).value_or(QueryPairs{});
  auto found = flows_.find(query_value(query, "state").value_or(""));
  if (found == flows_.end() || std::chrono::steady_clock::now() - found->second.started > kFlowLifetime)
    return auth_error(400, "bad_oauth_state", "OAuth state is invalid or expired");
  // Flow and state are copied out before the erase, which destroys the entry found points to.
  // Erasing before anything else makes the state usable once: a repeated callback gets
  // bad_oauth_state whatever the first one led to.
  const Flow flow = found->second;
  const auto state = found->first;
  flows_.erase(found);
  if (auto error = query_value(query, "error")) {
    return redirect(append_query(flow.redirect_to, fmt::format("error={}&error_description={}", escape(*error),
                                                               escape(query_value(query, "error_description")
                                                                          .value_or("The user denied the request")))));
  }
  auto grant = grants_.find(query_value(query, "code").value_or(""));
  // The code must belong to this very flow: one issued under another state or for another provider
  // is refused. From here on, errors go back to the application by redirect, because its address
  // is now known.
  if (grant == grants_.end() || grant->second.flow != state || grant->second.provider != flow.provider)
    return redirect(append_query(flow.redirect_to, "error=server_error&error_description=" +
                                                       escape("The authorization code is invalid")));
  const auto identity = grant->second.identity;
  // The grant is removed before the database is asked, so a code works once even if the sign-in
  // then fails.
  grants_.erase(grant);
  const auto metadata = provider_metadata(flow.provider, identity);
  if (!db_.ensure()) return unavailable();
  auto session = db_.exec("SELECT auth.provider_sign_in($1, $2, $3, $4::jsonb, $5::jsonb, $6::integer)::text",
                          {flow.provider, provider_id_of(flow.provider, identity), text_of(identity, "email"),
                           identity.dump(), metadata.dump(), std::to_string(config_.token_lifetime)});
  if (!session || !session->scalar()) {
    if (!session) log::warn(kLog, "provider sign-in failed: {}", session.error().message);
    return redirect(append_query(flow.redirect_to, "error=server_error&error_description=" +
                                                       escape("Unable to sign in with the provider")));
  }
  // The tokens go in the fragment, which a browser does not send to the server it loads the page
  // from. loopback_redirect has refused addresses with a fragment, so this '#' is the first. The
  // expiry values are written with dump, so numbers appear as plain digits.
  const auto s = json::parse(*session->scalar());
  std::string address = flow.redirect_to;
  return redirect(fmt::format("{}#access_token={}&refresh_token={}&expires_in={}&expires_at={}&token_type=bearer",
                              address, escape(s["access_token"].get<std::string>()),
                              escape(s["refresh_token"].get<std::string>()), s["expires_in"].dump(),
                              s["expires_at"].dump()));
}

// ---- tables --------------------------------------------------------------------------------

Response Service::rest(const Request& request, const std::string& table) {
  auto caller = caller_of(request, true, false);
  if (caller.refusal) return *caller.refusal;
  // The name is echoed only up to 64 characters, so a long path does not swell the answer. Past
  // this check it is one of the catalogue's own table names.
  if (!catalogue_.tables.contains(table))
    return rest_error(404, "42P01", fmt::format("relation \"public.{}\" does not exist", table.substr(0, 64)));
  auto query = parse_query(request.query);
  if (!query) return rest_error(400, "PGRST100", "failed to parse the query string");

  // Starts as a refusal, so a method that no branch below handles, PUT for example, ends as 405
  // without a separate case.
  std::expected<Statement, RestError> plan = std::unexpected(RestError{405, "PGRST117", "Unsupported HTTP method"});
  int success = 200;
  const bool write = request.method == "POST" || request.method == "PATCH" || request.method == "DELETE";
  if (request.method == "GET") {
    plan = plan_read(catalogue_, table, *query);
  } else if (write && request.method != "DELETE") {
    if (media_type(request) != "application/json")
      return rest_error(415, "PGRST107", "The request's Content-Type is not application/json");
    auto body = parse_json(request.body);
    if (!body) return rest_error(400, "PGRST102", "Empty or invalid json");
    if (request.method == "POST") {
      plan = plan_insert(catalogue_, table, *query, *body);
      success = 201;
    } else {
      plan = plan_update(catalogue_, table, *query, *body);
    }
  } else if (request.method == "DELETE") {
    plan = plan_delete(catalogue_, table, *query);
  }
  if (!plan) return rest_error(plan.error().status, plan.error().code, plan.error().message, plan.error().details);

  const bool signed_in = !caller.user_id.empty();
  // tx and db_.exec use the same connection, so the planned statement runs within this
  // transaction. act_as has to come before it. Each early return leaves without a commit, and the
  // answer is built only after the commit has succeeded.
  auto tx = PgTransaction::begin(db_);
  if (!tx) return unavailable();
  if (auto ok = tx->act_as(signed_in ? "authenticated" : "anon", caller.user_id); !ok)
    return db_refusal(ok.error(), signed_in);
  auto rows = db_.exec(plan->sql, plan->params);
  if (!rows) return db_refusal(rows.error(), signed_in);
  if (auto ok = tx->commit(); !ok) return db_refusal(ok.error(), signed_in);

  Response r;
  r.status = success;
  r.body = rows->scalar().value_or("[]");
  if (write) {
    const auto* prefer = request.header("prefer");
    // Without return=representation a write answers with an empty body: 201 for POST, 204 for
    // PATCH and DELETE. With it, the rows are sent with 201 or 200.
    const bool representation = prefer && prefer->find("return=representation") != std::string::npos;
    if (!representation) {
      r.status = request.method == "POST" ? 201 : 204;
      r.body.clear();
    }
  }
  return r;
}

// ---- storage -------------------------------------------------------------------------------

Response Service::storage_write(const Request& request, const std::string& bucket, const std::string& name) {
  auto caller = caller_of(request, true, true);
  if (caller.refusal) return *caller.refusal;
  // One bucket is accepted for writing. Bucket, name, type and size are all checked before the
  // transaction begins.
  if (bucket != kBucket) return storage_error(404, "Bucket not found", "Bucket not found");
  if (!good_object_name(name)) return storage_error(400, "InvalidKey", fmt::format("Invalid key: {}", name.substr(0, 200)));
  const auto type = media_type(request);
  const auto limit = type_limit(type);
  if (!limit) return storage_error(415, "invalid_mime_type", fmt::format("mime type {} is not supported", type.substr(0, 100)));
  if (request.body.size() > *limit)
    return storage_error(413, "Payload too large", "The object exceeded the maximum allowed size");
  const auto* upsert_header = request.header("x-upsert");
  const bool upsert = upsert_header && *upsert_header == "true";

  auto tx = PgTransaction::begin(db_);
  if (!tx) return unavailable();
  if (auto ok = tx->act_as("authenticated", caller.user_id); !ok) return db_refusal(ok.error(), true);
  const std::string insert =
      "INSERT INTO storage.objects (bucket_id, name, content_type, size) VALUES ($1, $2, $3, $4::bigint)";
  // Without upsert an existing name raises 23505, answered as 409 below. With it, the row keeps
  // its id and takes the new type, size and owner; the INSERT names no owner, so excluded.owner is
  // what the database itself would have given a new row. xmax = 0 holds for a row just inserted
  // and not for one updated on conflict, which tells the two cases apart.
  auto row = db_.exec(insert + (upsert ? " ON CONFLICT (bucket_id, name) DO UPDATE SET content_type = excluded.content_type,"
                                         " size = excluded.size, owner = excluded.owner, updated_at = now()"
                                       : "") +
                          " RETURNING id::text, (xmax = 0)::text",
                      {bucket, name, type, std::to_string(request.body.size())});
  if (!row) {
    const auto& e = row.error();
    // The duplicate is tested before the general class 23, which turns other constraint violations
    // into an invalid key. These cases are handled here to answer in the storage form.
    if (e.sqlstate == "23505") return storage_error(409, "Duplicate", "The resource already exists");
    if (e.sqlstate == "42501") return storage_error(403, "Unauthorized", e.message);
    if (e.sqlstate.starts_with("23")) return storage_error(400, "InvalidKey", e.message);
    return db_refusal(e, true);
  }
  const auto id = *row->rows.front()[0];
  const bool created = row->rows.front()[1] == "true";
  // The file is named by the row's id, not by the object name, so text from the request never
  // becomes part of a path.
  const auto file = options_.storage / id;
  // The file is written between the insert and the commit: if writing fails, the return leaves the
  // row uncommitted, and no committed new row lacks its file.
  if (auto written = runtime::replace_file(file, std::string_view(request.body)); !written) {
    log::error(kLog, "storage: writing {} failed: {}", file.string(), written.error().message());
    return storage_error(500, "internal", "The object could not be stored");
  }
  if (auto ok = tx->commit(); !ok) {
    // Only a file made for a new row is removed. On an upsert the id belongs to a row that was
    // committed earlier and still needs its file.
    if (created) std::filesystem::remove(file);
    return db_refusal(ok.error(), true);
  }
  return json_answer(200, json{{"Key", fmt::format("{}/{}", bucket, name)}, {"Id", id}});
}

Response Service::storage_read(const Request& request, const std::string& bucket, const std::string& name) {
  auto tx = PgTransaction::begin(db_);
  if (!tx) return unavailable();
  // Public reads run as anon and ignore any token sent, so what is visible here is what the
  // database shows to anyone.
  if (auto ok = tx->act_as("anon", ""); !ok) return db_refusal(ok.error(), false);
  auto row = db_.exec("SELECT id::text, content_type FROM storage.objects WHERE bucket_id = $1 AND name = $2",
                      {bucket, name});
  if (!row) return db_refusal(row.error(), false);
  (void)tx->commit();
  if (row->rows.empty()) return storage_error(404, "not_found", "Object not found");
  const auto id = *row->rows.front()[0];
  const auto type = *row->rows.front()[1];

  // A row whose file is not there is reported like a missing object. Once this succeeds the
  // descriptor is open, and every return below has to close it.
  auto file = framework::open_regular_file((options_.storage / id).string());
  if (!file) return storage_error(404, "not_found", "Object not found");
  const auto* range_header = request.header("range");
  auto range = framework::parse_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt,
                                            file->size);
  Response r;
  r.content_type = type;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  // The content type is the one declared at upload, so browsers are told not to guess another from
  // the bytes.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-cache");
  // first is included and end is not, while a range's last byte is included. For a 1000-byte file
  // and bytes 0 to 99, end is 100, the body has 100 bytes and the header reads "bytes 0-99/1000".
  std::uint64_t first = 0, end = file->size;
  if (std::holds_alternative<framework::Unsatisfiable>(range)) {
    close(file->fd);
    r.status = 416;
    r.content_type = "text/plain";
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file->size));
    return r;
  }
  if (const auto* slice = std::get_if<framework::ByteRange>(&range)) {
    first = slice->first;
    end = slice->last + 1;
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", slice->first, slice->last, file->size));
  }
  if (request.method != "HEAD") {
    r.body.resize(end - first);
    std::size_t got = 0;
    // pread may return less than asked, so the loop continues from the offset reached and retries
    // after a signal. End of file or another error stops it, and the resize below then cuts the
    // zero-filled rest, so only bytes really read are sent.
    while (got < r.body.size()) {
      auto n = pread(file->fd, r.body.data() + got, r.body.size() - got, static_cast<off_t>(first + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    r.body.resize(got);
  }
  close(file->fd);
  return r;
}

Response Service::storage_delete(const Request& request, const std::string& bucket, const std::string& name) {
  auto caller = caller_of(request, true, true);
  if (caller.refusal) return *caller.refusal;
  auto tx = PgTransaction::begin(db_);
  if (!tx) return unavailable();
  if (auto ok = tx->act_as("authenticated", caller.user_id); !ok) return db_refusal(ok.error(), true);
  auto row = db_.exec("DELETE FROM storage.objects WHERE bucket_id = $1 AND name = $2 RETURNING id::text", {bucket, name});
  if (!row) return db_refusal(row.error(), true);
  // The file is removed only after the commit, the reverse of storage_write: if the commit fails,
  // the row is still there and needs its file. A file that cannot be removed does not change the
  // answer, as the object is already gone from the table.
  if (auto ok = tx->commit(); !ok) return db_refusal(ok.error(), true);
  if (row->rows.empty()) return storage_error(404, "not_found", "Object not found");
  std::error_code ignored;
  std::filesystem::remove(options_.storage / *row->rows.front()[0], ignored);
  return json_answer(200, json{{"message", "Successfully deleted"}});
}

// ---- test controls -------------------------------------------------------------------------

json Service::config_json() const {
  json identities = json::object();
  for (const auto& [p, id] : config_.identity) identities[p] = id;
  return {{"confirm_email", config_.confirm_email}, {"token_lifetime", config_.token_lifetime},
          {"providers", config_.providers}, {"decision", config_.decision}, {"identity", identities}};
}

Response Service::test(const Request& request, const std::string& what) {
  if (what == "log" && request.method == "GET") return json_answer(200, log_);
  if (what == "config" && request.method == "GET") return json_answer(200, config_json());
  if (what == "reset" && request.method == "POST") {
    // The database goes first, so if it refuses, the files and the state in memory stay as they
    // were.
    if (!db_.ensure()) return unavailable();
    if (auto done = db_.exec("SELECT auth.test_reset()"); !done) return db_refusal(done.error(), false);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(options_.storage, ignored))
      std::filesystem::remove(entry.path(), ignored);
    config_ = Config{};
    flows_.clear();
    grants_.clear();
    rules_.clear();
    // Set to an empty array rather than null, so that reading the log straight after a reset gives
    // [].
    log_ = json::array();
    Response r;
    r.status = 204;
    return r;
  }
  // An empty body is read as {}, so controls that need no arguments can be called without one.
  auto body = parse_json(request.body.empty() ? "{}" : request.body);
  if (!body) return json_answer(400, json{{"message", "invalid JSON"}});
  if (what == "config" && request.method == "POST") {
    if (!body->is_object()) return json_answer(400, json{{"message", "an object is expected"}});
    // Keys that are absent leave the setting unchanged. A value of the wrong type makes get throw,
    // which handle turns into a 500. A negative lifetime becomes 0.
    if (body->contains("confirm_email")) config_.confirm_email = (*body)["confirm_email"].get<bool>();
    if (body->contains("token_lifetime")) config_.token_lifetime = std::max(0, (*body)["token_lifetime"].get<int>());
    for (const char* p : {"google", "discord"}) {
      if (body->contains("providers") && (*body)["providers"].contains(p)) config_.providers[p] = (*body)["providers"][p].get<bool>();
      if (body->contains("decision") && (*body)["decision"].contains(p)) {
        auto d = (*body)["decision"][p].get<std::string>();
        if (d != "consent" && d != "deny") return json_answer(400, json{{"message", "decision is consent or deny"}});
        config_.decision[p] = d;
      }
      if (body->contains("identity") && (*body)["identity"].contains(p)) config_.identity[p] = (*body)["identity"][p];
    }
    return json_answer(200, config_json());
  }
  if (what == "inject" && request.method == "POST") {
    InjectRule rule;
    rule.method = text_of(*body, "method");
    rule.path = text_of(*body, "path");
    // The defaults make a rule that applies without limit (-1), without delay, and leaves the
    // answer alone (status 0). Only the path is required, and it must start with "/" because it is
    // compared with the beginning of request paths.
    rule.status = body->value("status", 0);
    rule.body = body->value("body", json());
    rule.delay = std::chrono::milliseconds(body->value("delay_ms", 0));
    rule.times = body->value("times", -1);
    if (rule.path.empty() || !rule.path.starts_with("/")) return json_answer(400, json{{"message", "path is required"}});
    rules_.push_back(std::move(rule));
    Response r;
    r.status = 204;
    return r;
  }
  if (what == "inject" && request.method == "DELETE") {
    rules_.clear();
    Response r;
    r.status = 204;
    return r;
  }
  if (what == "confirm" && request.method == "POST") {
    if (!db_.ensure()) return unavailable();
    auto done = db_.exec("SELECT auth.test_confirm($1)::text", {text_of(*body, "email")});
    if (!done) return db_refusal(done.error(), false);
    // The status and the body come from the same comparison, so a null result reads as not
    // confirmed and gives 404.
    return json_answer(done->scalar() == "true" ? 200 : 404, json{{"confirmed", done->scalar() == "true"}});
  }
  return json_answer(404, json{{"message", "unknown test control"}});
}

}  // namespace orvex::hosted
