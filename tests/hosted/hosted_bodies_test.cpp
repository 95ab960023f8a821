// orvex-hosted under request bodies it must not keep: oversized, unauthenticated,
// stalled and more than its budget. A server of the test's own (on the fixture cluster's
// database, with a short stall time) is watched through its /proc status while raw
// sockets send heads and bodies the way a hostile client would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hosted/hosted_rig.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace orvex::test::hosted {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1u << 20;

// An orvex-hosted of the test's own, ended with SIGTERM when the object goes.
class OwnServer {
 public:
  OwnServer(const Cluster& c, const std::string& stall_seconds) : dir_("orvex-hosted-bodies") {
    const auto port_file = (dir_.path / "port").string();
    const auto storage = (dir_.path / "storage").string();
    std::vector<std::string> args{ORVEX_HOSTED_BINARY, "--db", "host=" + c.socket + " dbname=orvex user=orvex_hosted",
                                  "--storage", storage, "--port", "0", "--port-file", port_file};
    std::vector<std::string> env{"PGPASSFILE=" + c.layer_passfile, "ORVEX_HOSTED_BODY_STALL_SECONDS=" + stall_seconds};
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("PGPASSFILE=") && !v.starts_with("ORVEX_HOSTED_BODY_STALL_SECONDS=")) env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (pid_ > 0 && eventually(
                       [&] {
                         const auto size = std::filesystem::file_size(port_file, ignored_);
                         return !ignored_ && size > 0;
                       },
                       60s)) {
      std::ifstream in(port_file);
      in >> port_;
    }
  }
  ~OwnServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // VmRSS or VmHWM, in bytes.
  std::uint64_t memory(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  mutable std::error_code ignored_;
};

// A request head declaring a body of `length` bytes, and the status it is answered with.
struct HeadCase {
  std::string what, method, path;
  std::uint64_t length;
  std::vector<std::string> headers;
  int status;
};

class HostedBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::from_state();
    ASSERT_FALSE(cluster.url.empty()) << "ORVEX_HOSTED_STATE names no running cluster";
    reset(cluster);
  }
  Cluster cluster;
};

TEST_F(HostedBodiesTest, RefusedBodiesAreNeverReadAndStalledOnesAreDropped) {
  auto user = sign_up(cluster, "bodies@example.test", "bodies");
  OwnServer server(cluster, "2");
  ASSERT_GT(server.port(), 0) << "the test's own orvex-hosted did not start";
  {
    RawClient warm(server.port());
    warm.head("GET", "/auth/v1/settings", 0, {"apikey: " + kKey});
    ASSERT_EQ(warm.status(), 200);
  }
  const auto rest = server.memory("VmRSS");
  const std::string key = "apikey: " + kKey, bearer = "Authorization: Bearer " + user.token;
  const std::string upload = "/storage/v1/object/orvex-media/" + user.id + "/1700000000000_clip.mp4";

  // Each is answered from its head while the client is still sending: the rest of the
  // body never reaches the server's memory.
  const std::vector<HeadCase> cases{
      {"an insert of 256 MiB", "POST", "/rest/v1/profiles", 256 * kMiB, {key, bearer, "Content-Type: application/json"}, 413},
      {"an upload of 256 MiB", "POST", upload, 256 * kMiB, {key, bearer, "Content-Type: video/mp4"}, 413},
      {"an upload without the key", "POST", upload, 40 * kMiB, {bearer, "Content-Type: video/mp4"}, 401},
      {"an upload with a wrong key", "PUT", upload, 40 * kMiB, {"apikey: nope", bearer, "Content-Type: video/mp4"}, 401},
      {"an upload without a token", "POST", upload, 40 * kMiB, {key, "Content-Type: video/mp4"}, 401},
      {"an upload with an unknown token", "POST", upload, 40 * kMiB,
       {key, "Authorization: Bearer unknown", "Content-Type: video/mp4"}, 401},
      {"an insert with an unknown token", "POST", "/rest/v1/profiles", 900 * 1024,
       {key, "Authorization: Bearer unknown", "Content-Type: application/json"}, 401},
      {"a sign-in without the key", "POST", "/auth/v1/token?grant_type=password", 900 * 1024,
       {"Content-Type: application/json"}, 401},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.head(c.method, c.path, c.length, c.headers);
    const bool all_sent = client.push(c.length);
    EXPECT_EQ(client.status(), c.status) << c.what;
    if (c.length > 8 * kMiB) EXPECT_FALSE(all_sent) << c.what << ": answered only after the whole body";
  }

  // Thirty unauthenticated uploads that each declare 50 MiB and stop after 1 MiB are all
  // answered at once; none is kept waiting for the rest.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    idle.back()->head("POST", upload, 50 * kMiB, {key, "Content-Type: video/mp4"});
    idle.back()->push(kMiB, 5s);
  }
  const auto answered_by = std::chrono::steady_clock::now() + 30s;
  for (auto& client : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_by - std::chrono::steady_clock::now());
    EXPECT_EQ(client->status(std::max(left, 1ms)), 401);
  }
  EXPECT_LT(server.memory("VmHWM"), rest + 8 * kMiB) << "peak while refusing, against " << rest << " at rest";
  idle.clear();

  // Signed-in uploads in flight share a budget: two of 50 MiB take most of it, a third is
  // turned away at once while the two keep sending.
  RawClient first(server.port()), second(server.port()), third(server.port());
  first.head("POST", upload, 50 * kMiB, {key, bearer, "Content-Type: video/mp4"});
  second.head("POST", upload, 50 * kMiB, {key, bearer, "Content-Type: video/mp4"});
  ASSERT_TRUE(first.push(4 * kMiB));
  ASSERT_TRUE(second.push(4 * kMiB));
  third.head("POST", upload, 50 * kMiB, {key, bearer, "Content-Type: video/mp4"});
  EXPECT_EQ(third.status(), 503);

  // Then they stall: the server ends both connections and lets their bytes go.
  EXPECT_TRUE(first.closed_by_server(60s)) << "a stalled body's connection stays open";
  EXPECT_TRUE(second.closed_by_server(60s)) << "a stalled body's connection stays open";
  EXPECT_TRUE(eventually([&] { return server.memory("VmRSS") < rest + 4 * kMiB; }, 20s))
      << server.memory("VmRSS") << " bytes after the stalled bodies went, against " << rest << " at rest";

  // The server still serves.
  RawClient after(server.port());
  after.head("GET", "/auth/v1/settings", 0, {key});
  EXPECT_EQ(after.status(), 200);
}


// Without the key, a request on a route that reads no body (public objects are read-only,
// an unknown path, reads and deletes) is answered from its head while its body is still
// unsent, and takes nothing of the budget: thirty such heads declaring 128 MiB between
// them leave room for a sign-up. A body that trickles in too slowly to arrive by the time
// its size allows is cut off, though it never stalls.
TEST_F(HostedBodiesTest, BodilessRoutesAreAnsweredFromTheHeadAndATrickleMeetsItsDeadline) {
  OwnServer server(cluster, "2");
  ASSERT_GT(server.port(), 0) << "the test's own orvex-hosted did not start";
  const std::string object = "/storage/v1/object/orvex-media/00000000-0000-0000-0000-000000000000/1_clip.mp4";
  const std::string public_object = "/storage/v1/object/public/orvex-media/00000000-0000-0000-0000-000000000000/1_clip.mp4";
  const std::vector<HeadCase> cases{
      {"an upload to a public object", "POST", public_object, 50 * kMiB, {"Content-Type: video/mp4"}, 405},
      {"a replacement of a public object", "PUT", public_object, 50 * kMiB, {"Content-Type: video/mp4"}, 405},
      {"a read of a public object with a body", "GET", public_object, kMiB, {}, 404},
      {"a delete with a body", "DELETE", object, kMiB, {}, 401},
      {"an unknown path", "POST", "/nowhere", kMiB, {"Content-Type: application/json"}, 404},
      {"the identity provider", "POST", "/idp/google/authorize", kMiB, {}, 400},
      {"the settings with a body", "GET", "/auth/v1/settings", kMiB, {}, 401},
      {"an account change", "PUT", "/auth/v1/user", kMiB, {"Content-Type: application/json"}, 401},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.head(c.method, c.path, c.length, c.headers);
    EXPECT_EQ(client.status(10s), c.status) << c.what << ": not answered before its body was sent";
    EXPECT_EQ(client.sent, 0u) << c.what;
  }

  // Thirty keyless heads (2 x 50 MiB + 28 x 1 MiB) held open, sending nothing more, on a
  // server that lets a stalled body go only after two minutes; a sign-up with the key then
  // finds the budget whole.
  {
    OwnServer patient(cluster, "120");
    ASSERT_GT(patient.port(), 0) << "the test's second orvex-hosted did not start";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 30; ++i) {
      held.push_back(std::make_unique<RawClient>(patient.port()));
      if (i < 2) held.back()->head("POST", public_object, 50 * kMiB, {"Content-Type: video/mp4"});
      else held.back()->head("POST", "/nowhere", kMiB, {"Content-Type: application/json"});
      EXPECT_EQ(held.back()->status(1s), i < 2 ? 405 : 404) << "held head " << i;
    }
    const std::string signup = R"({"email":"trickle@example.test","password":"secret-pass"})";
    RawClient account(patient.port());
    account.head("POST", "/auth/v1/signup", signup.size(), {"apikey: " + kKey, "Content-Type: application/json"});
    account.push_text(signup);
    EXPECT_EQ(account.status(), 200) << "the keyless heads took the budget";
  }

  // A sign-in declaring 1 MiB sends a byte every half second: never stalled (2 s), but cut
  // off once the stall time plus 1 MiB at the minimum rate (4 s) has passed.
  RawClient trickle(server.port());
  trickle.head("POST", "/auth/v1/token?grant_type=password", kMiB, {"apikey: " + kKey, "Content-Type: application/json"});
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - started < 60s) {
    cut = !trickle.push(1, 1s) || trickle.closed_by_server(500ms);
  }
  EXPECT_TRUE(cut) << "a trickling body kept its connection for a minute";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s) << "cut off before its deadline";
}

}  // namespace
}  // namespace orvex::test::hosted
