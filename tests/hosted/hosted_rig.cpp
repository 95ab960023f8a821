/*
 * Gives the hosted tests their access to a running cluster by three routes: HTTP by starting curl
 * and parsing its output, SQL over libpq, and ffmpeg for a real clip. Cluster::from_state reads
 * the addresses and passfiles that the other functions here take. The sign_up, reset and seed_clip
 * helpers go through call, while count opens its own superuser connection. Failures surface as
 * gtest failures where an Answer can still be returned, and as exceptions where there is no
 * connection or number to hand back.
 */
#include "hosted/hosted_rig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/command.hpp"

namespace orvex::test::hosted {

const std::string kKey = ORVEX_SUPABASE_KEY;

Cluster Cluster::from_state() {
  const char* path = std::getenv("ORVEX_HOSTED_STATE");
  Cluster c;
  // With the variable unset the Cluster stays empty, which the fixture detects by its empty url.
  if (!path) return c;
  std::ifstream in(path);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' so a value may itself contain one: A=b=c stores b=c under A.
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  c.url = values["HOSTED_URL"];
  c.socket = values["HOSTED_SOCKET"];
  c.layer_passfile = values["HOSTED_PASSFILE"];
  c.super_passfile = values["HOSTED_SUPER_PASSFILE"];
  c.dir = values["HOSTED_DIR"];
  return c;
}

// Exceptions are off, so a body that is not JSON gives a discarded value instead of a throw.
nlohmann::json Answer::json() const { return nlohmann::json::parse(body, nullptr, false); }

// The lookup is exact, so the name must be passed in lower case; an absent header reads as an
// empty string.
std::string Answer::header(const std::string& lower) const {
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

Answer call(const Cluster& c, const Call& in) {
  // -D - prints the response head to stdout before the body, and -g stops curl from expanding
  // brackets and braces in the path.
  std::vector<std::string> argv{"curl", "-s", "-S", "-g", "-D", "-", "-X", in.method, c.url + in.path};
  if (in.key) argv.insert(argv.end(), {"-H", "apikey: " + kKey});
  if (!in.token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + in.token});
  for (const auto& h : in.headers) argv.insert(argv.end(), {"-H", h});
  CommandOptions options;
  if (!in.body.empty() || in.method == "POST" || in.method == "PATCH") {
    // The body goes through stdin byte for byte. The empty Expect: drops that header, so no
    // interim 100 response comes first and gets parsed as the head.
    argv.insert(argv.end(), {"--data-binary", "@-", "-H", "Expect:"});
    options.input = in.body;
  }
  auto run = run_command(argv, options);
  Answer a;
  if (!run || !run->ok()) {
    ADD_FAILURE() << "curl failed: " << (run ? run->err : run.error());
    return a;
  }
  const auto& out = run->out;
  auto end = out.find("\r\n\r\n");
  std::string head = out.substr(0, end);
  a.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? head.size() : eol + 2;
    if (first) {
      // From "HTTP/1.1 204 No Content" the text after the first space is "204 No Content", and
      // atoi stops after 204.
      a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

User sign_up(const Cluster& c, const std::string& email, const std::string& username) {
  auto a = call(c, {"POST", "/auth/v1/signup",
                    nlohmann::json{{"email", email}, {"password", "secret-pass"}, {"data", {{"username", username}}}}.dump(),
                    {"Content-Type: application/json"}});
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  User u{j["user"]["id"].get<std::string>(), j["access_token"].get<std::string>(),
         j["refresh_token"].get<std::string>(), email};
  // The profile is inserted with the new user's own token and id.
  auto p = call(c, {"POST", "/rest/v1/profiles", nlohmann::json{{"id", u.id}, {"username", username}}.dump(),
                    {"Content-Type: application/json"}, u.token});
  EXPECT_EQ(p.status, 201) << p.body;
  return u;
}

void reset(const Cluster& c) {
  auto a = call(c, {"POST", "/test/reset", "", {}, "", false});
  ASSERT_EQ(a.status, 204) << a.body;
}

namespace {
orvex::hosted::PgConnection connect(const Cluster& c, const std::string& user, const std::string& passfile) {
  auto db = orvex::hosted::PgConnection::open("host=" + c.socket + " dbname=orvex user=" + user +
                                              " passfile=" + passfile);
  // Throws because a gtest ASSERT cannot be used in a function that returns a value.
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}
}  // namespace

orvex::hosted::PgConnection layer_db(const Cluster& c) { return connect(c, "orvex_hosted", c.layer_passfile); }
orvex::hosted::PgConnection super_db(const Cluster& c) { return connect(c, "postgres", c.super_passfile); }

long count(const Cluster& c, const std::string& sql) {
  auto db = super_db(c);
  auto rows = db.exec(sql);
  if (!rows || !rows->scalar()) throw std::runtime_error(rows ? "no value" : rows.error().message);
  return std::stol(*rows->scalar());
}

}  // namespace orvex::test::hosted

namespace orvex::test::hosted {

std::string seed_clip(const Cluster& c) {
  // Wipes the cluster first, so earlier rows and objects are gone afterwards.
  reset(c);
  auto user = sign_up(c, "clips@example.test", "clipper");
  // The process id keeps test processes running side by side from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("orvex-seed-" + std::to_string(::getpid()) + ".mp4");
  auto made = run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t", "1",
                           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file.string()});
  EXPECT_TRUE(made && made->ok()) << (made ? made->err : made.error());
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  const auto name = user.id + "/1700000000000_clip.mp4";
  auto up = call(c, {"POST", "/storage/v1/object/orvex-media/" + name, bytes, {"Content-Type: video/mp4", "x-upsert: true"},
                     user.token});
  EXPECT_EQ(up.status, 200) << up.body;
  return c.url + "/storage/v1/object/public/orvex-media/" + name;
}

}  // namespace orvex::test::hosted
