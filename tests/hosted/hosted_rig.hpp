#pragma once
// Talking to the running orvex-hosted of the test cluster (started by the ctest fixture,
// described by the state file in ORVEX_HOSTED_STATE): HTTP through the real curl, SQL
// through libpq as the program's own role or as the cluster's superuser. One test at a
// time (the tests share the cluster and reset it).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosted/pg.hpp"

namespace orvex::test::hosted {

struct Cluster {
  std::string url, socket, layer_passfile, super_passfile, dir;
  static Cluster from_state();
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  nlohmann::json json() const;
  std::string header(const std::string& lower) const;
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string token;                 // Bearer, when set
  bool key = true;                   // sends the publishable key
};

extern const std::string kKey;

Answer call(const Cluster& c, const Call& call);

// A signed-up user with a profile row.
struct User {
  std::string id, token, refresh, email;
};
User sign_up(const Cluster& c, const std::string& email, const std::string& username);

// Clears every table, the stored objects and the test switches.
void reset(const Cluster& c);

// libpq as the program's role (orvex_hosted) or as the superuser.
orvex::hosted::PgConnection layer_db(const Cluster& c);
orvex::hosted::PgConnection super_db(const Cluster& c);
// One number from SQL run as the superuser.
long count(const Cluster& c, const std::string& sql);

}  // namespace orvex::test::hosted

namespace orvex::test::hosted {
// A user's clip in storage (a one-second H.264 MP4 made by ffmpeg); its public address.
std::string seed_clip(const Cluster& c);
}  // namespace orvex::test::hosted
