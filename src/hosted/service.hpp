#pragma once
// orvex-hosted's answers, independent of the HTTP library: accounts (/auth/v1), tables
// (/rest/v1), storage (/storage/v1), the test identity provider (/idp) and, only when
// the program was started with its test switches, the test controls (/test). Each
// request runs in its own database transaction as the caller its token names.
//
// One thread: the program's loop calls handle() one request at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosted/pg.hpp"
#include "hosted/rest.hpp"

namespace orvex::hosted {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded? no: as sent, without the query
  std::string query;   // as sent, without "?"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  const std::string* header(const std::string& lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ServiceOptions {
  std::string key;                   // the publishable key every API call carries
  std::filesystem::path storage;     // the objects' bytes, one file per row id
  bool test_switches = false;
};

// What the test controls make of a request before it is handled.
struct Injection {
  std::chrono::milliseconds delay{0};
  std::optional<Response> answer;  // answered instead of handling the request
};

// Account work that hashes a password, with what it needs taken from the request: runs on
// any thread with a connection of its own.
using AccountWork = std::function<Response(PgConnection&)>;

class Service {
 public:
  Service(PgConnection db, Catalogue catalogue, ServiceOptions options);

  // Test controls only: the delay and injected answer for this request (none without
  // the test switches).
  Injection injection_for(const Request& request);
  Response handle(const Request& request);
  // Test controls only: remembers the answer in the request log.
  void record(const Request& request, int status);

  // A request that carries `declared` body bytes, judged from its head alone (`head` has
  // no body): answered at once when its route reads no body, refused when too long or when
  // its key or token is; nullopt: read the body.
  std::optional<Response> screen(const Request& head, std::uint64_t declared);
  // Sign-up and password sign-in (with a good key and a readable body): the work, to run
  // off the loop. Nullopt for every other request.
  std::optional<AccountWork> account_work(const Request& request) const;
  // The answer while the bodies in flight, or the queued account work, leave no room.
  static Response busy();
  static Response unavailable();

 private:
  // The largest body accepted for a request head (storage uploads are larger).
  static std::uint64_t body_limit(const std::string& method, const std::string& path);
  // Whether the route of `head` reads a request body at all.
  bool takes_body(const Request& head) const;
  std::optional<Response> auth_key_refusal(const Request& request) const;
  Response auth(const Request& request, const std::string& rest);
  Response rest(const Request& request, const std::string& table);
  Response storage_write(const Request& request, const std::string& bucket, const std::string& name);
  Response storage_read(const Request& request, const std::string& bucket, const std::string& name);
  Response storage_delete(const Request& request, const std::string& bucket, const std::string& name);
  Response identity_provider(const Request& request, const std::string& provider);
  Response callback(const Request& request);
  Response test(const Request& request, const std::string& rest);

  // The caller of an API request: anonymous, a user, or refused (apikey or token).
  struct Caller {
    std::string user_id;  // empty: anonymous
    std::optional<Response> refusal;
  };
  Caller caller_of(const Request& request, bool need_key, bool need_user);

  struct Flow {
    std::string provider, redirect_to;
    std::chrono::steady_clock::time_point started;
  };
  struct Grant {
    std::string provider;
    nlohmann::json identity;
    std::string flow;
    std::chrono::steady_clock::time_point issued;
  };

  struct Config {
    bool confirm_email = false;
    int token_lifetime = 3600;
    std::map<std::string, bool> providers{{"google", false}, {"discord", false}};
    std::map<std::string, std::string> decision{{"google", "consent"}, {"discord", "consent"}};
    std::map<std::string, nlohmann::json> identity;
  };
  nlohmann::json config_json() const;

  struct InjectRule {
    std::string method, path;
    int status = 0;
    nlohmann::json body;
    std::chrono::milliseconds delay{0};
    int times = -1;
  };

  PgConnection db_;
  Catalogue catalogue_;
  ServiceOptions options_;
  Config config_;
  std::map<std::string, Flow> flows_;
  std::map<std::string, Grant> grants_;
  std::vector<InjectRule> rules_;
  nlohmann::json log_ = nlohmann::json::array();
};

}  // namespace orvex::hosted
