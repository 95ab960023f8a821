// orvex-hosted as the pages meet it, judged by curl and by SQL on its database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "hosted/hosted_rig.hpp"

namespace orvex::test::hosted {
namespace {

using nlohmann::json;
// Written as a whole "Name: value" line, since call hands each entry to curl's -H unchanged.
const std::string kJson = "Content-Type: application/json";
// Asks the server to send back the rows a write touched. new_post needs this to learn the new id,
// and the tests on other users' rows need it to see that the list is empty.
const std::string kRepresentation = "Prefer: return=representation";

// Common ground for the tests: a clean cluster before each one, plus helpers for JSON inserts.
// There is no tear-down, so the rows of a failed test can be inspected until the next reset.
class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::from_state();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an empty
    // address.
    ASSERT_FALSE(cluster.url.empty()) << "ORVEX_HOSTED_STATE names no running cluster";
    reset(cluster);
  }
  // Sends the JSON as the user the token belongs to. Pass representation as false when the reply
  // need not carry the inserted row.
  Answer post(const std::string& path, const json& body, const std::string& token, bool representation = true) {
    std::vector<std::string> h{kJson};
    if (representation) h.push_back(kRepresentation);
    return call(cluster, {"POST", path, body.dump(), h, token});
  }
  // Creates a post as u and returns its id. The representation is an array even for a single row,
  // hence the index 0.
  std::string new_post(const User& u, const std::string& title) {
    auto a = post("/rest/v1/social_posts", {{"author_id", u.id}, {"title", title}}, u.token);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json()[0]["id"].get<std::string>();
  }
  Cluster cluster;
};

// Each embed reads alias:table!foreign_key(columns); the key names which relation to follow. The
// deepest path is post, then its comments, then each comment's author, which makes two levels of
// embedding. That inner author asks for just three columns, and the feed case compares it for
// exact equality.
const std::string kFeed =
    "/rest/v1/social_posts?select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id),"
    "post_comments(id,body,created_at,author_id,author:profiles!post_comments_author_id_fkey(username,display_name,"
    "avatar_url))&order=created_at.desc&limit=40";

TEST_F(HostedTest, ThePagesRequestsAnswerAsTheHostedProjectDoes) {
  auto alice = sign_up(cluster, "Alice@Example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  auto post_id = new_post(alice, "Ace on Ascent");

  // One step of the scenario. The steps depend on their order: the like, comment and follow must
  // precede the feed that shows them, and the sign-out must precede the check that bob's token is
  // dead.
  struct Case {
    std::string what;
    Call request;
    int status;
    std::function<void(const json&)> check;
  };
  // The whole table is built before the first request goes out, so ids and tokens are copied into
  // the requests now. The lambdas hold references to alice and bob, which outlive the table.
  const std::vector<Case> cases{
      {"settings list the providers' switches", {"GET", "/auth/v1/settings"}, 200,
       [](const json& j) {
         EXPECT_EQ(j["external"]["google"], false);
         EXPECT_EQ(j["external"]["discord"], false);
       }},
      {"password grant, address in any case", {"POST", "/auth/v1/token?grant_type=password",
        R"({"email":"ALICE@example.test","password":"secret-pass"})", {kJson}}, 200,
       [&](const json& j) {
         // The same id shows that the address was matched without regard to case.
         EXPECT_EQ(j["user"]["id"], alice.id);
         EXPECT_EQ(j["token_type"], "bearer");
         EXPECT_FALSE(j["refresh_token"].get<std::string>().empty());
       }},
      {"wrong password", {"POST", "/auth/v1/token?grant_type=password",
        R"({"email":"alice@example.test","password":"nope-nope"})", {kJson}}, 400,
       [](const json& j) { EXPECT_EQ(j["msg"], "Invalid login credentials"); }},
      {"the user of a token", {"GET", "/auth/v1/user", "", {}, alice.token}, 200,
       [&](const json& j) {
         EXPECT_EQ(j["id"], alice.id);
         EXPECT_EQ(j["email"], "alice@example.test");
         EXPECT_EQ(j["user_metadata"]["username"], "alice");
       }},
      {"sign-up of a taken address", {"POST", "/auth/v1/signup",
        R"({"email":"alice@EXAMPLE.test","password":"secret-pass","data":{}})", {kJson}}, 422,
       [](const json& j) { EXPECT_EQ(j["msg"], "User already registered"); }},
      {"a profile row by id, signed out", {"GET", "/rest/v1/profiles?select=*&id=eq." + alice.id}, 200,
       [&](const json& j) {
         // Fatal so that j[0] is not read from an empty list. It leaves this lambda alone; the
         // loop carries on with the next step.
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["username"], "alice");
         // sign_up sent only an id and a username, so this value and the connections object come
         // from the server's side.
         EXPECT_EQ(j[0]["onboarding_completed"], false);
         EXPECT_TRUE(j[0]["connections"].is_object());
       }},
      {"creators, oldest first", {"GET", "/rest/v1/profiles?select=*&order=created_at.asc&limit=50"}, 200,
       [](const json& j) {
         ASSERT_EQ(j.size(), 2u);
         // Alice signed up before bob, so ascending created_at puts her first.
         EXPECT_EQ(j[0]["username"], "alice");
       }},
      {"like", {"POST", "/rest/v1/post_likes", json{{"post_id", post_id}, {"user_id", bob.id}}.dump(), {kJson}, bob.token},
       201, [](const json&) {}},
      {"comment", {"POST", "/rest/v1/post_comments",
        json{{"post_id", post_id}, {"author_id", bob.id}, {"body", "nice"}}.dump(), {kJson}, bob.token}, 201,
       [](const json&) {}},
      {"follow", {"POST", "/rest/v1/user_follows",
        json{{"follower_id", bob.id}, {"following_id", alice.id}}.dump(), {kJson}, bob.token}, 201,
       [](const json&) {}},
      {"the feed with its embeds two deep", {"GET", kFeed}, 200,
       [&](const json& j) {
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["author"]["username"], "alice");
         // With bob's id as b1 the pieces join to [{"user_id":"b1"}]. Comparing the whole list
         // also proves that the embed carries no other column and no second like.
         EXPECT_EQ(j[0]["post_likes"], json::parse(R"([{"user_id":")" + bob.id + R"("}])"));
         ASSERT_EQ(j[0]["post_comments"].size(), 1u);
         EXPECT_EQ(j[0]["post_comments"][0]["body"], "nice");
         EXPECT_EQ(j[0]["post_comments"][0]["author"],
                   json({{"username", "bob"}, {"display_name", ""}, {"avatar_url", ""}}));
         // new_post sends only an author and a title, so 30 is the value a post gets when no
         // duration is given.
         EXPECT_EQ(j[0]["duration_secs"], 30);
       }},
      {"follow edges", {"GET", "/rest/v1/user_follows?select=follower_id,following_id"}, 200,
       [&](const json& j) { EXPECT_EQ(j, json::parse(R"([{"follower_id":")" + bob.id + R"(","following_id":")" + alice.id + R"("}])")); }},
      {"profile save with representation", {"PATCH", "/rest/v1/profiles?id=eq." + bob.id,
        R"({"display_name":"Bob","connections":{"steam":"bobby"},"onboarding_completed":true,"updated_at":"2026-01-02T03:04:05.000Z"})",
        {kJson, kRepresentation}, bob.token}, 200,
       [](const json& j) {
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["display_name"], "Bob");
         // Compares the whole object, so connections must hold the one saved entry and nothing
         // else.
         EXPECT_EQ(j[0]["connections"], json({{"steam", "bobby"}}));
         EXPECT_EQ(j[0]["onboarding_completed"], true);
       }},
      {"unlike", {"DELETE", "/rest/v1/post_likes?post_id=eq." + post_id + "&user_id=eq." + bob.id, "", {}, bob.token},
       204, [](const json&) {}},
      {"unfollow", {"DELETE", "/rest/v1/user_follows?follower_id=eq." + bob.id + "&following_id=eq." + alice.id, "", {},
        bob.token}, 204, [](const json&) {}},
      {"sign-out", {"POST", "/auth/v1/logout", "", {}, bob.token}, 204, [](const json&) {}},
      {"the signed-out token", {"GET", "/auth/v1/user", "", {}, bob.token}, 401, [](const json&) {}},
      {"no publishable key", {"GET", "/rest/v1/profiles?select=*", "", {}, "", false}, 401,
       [](const json& j) { EXPECT_EQ(j["message"], "No API key found in request"); }},
  };
  for (const auto& c : cases) {
    auto a = call(cluster, c.request);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // The check runs only on the expected status, because an error body has another shape and
    // would add misleading failures. Empty bodies, as with a 204, are not parsed.
    if (a.status == c.status && !a.body.empty()) c.check(a.json());
  }
  // A 204 says nothing about how many rows went, so the unlike and unfollow are confirmed in the
  // tables.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_likes"), 0);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.user_follows"), 0);
}

TEST_F(HostedTest, SignUpWithConfirmationAnswersNoSessionUntilConfirmed) {
  // Calls under /test/ are sent without the publishable key. The fixture's reset clears the switch
  // again before the next test.
  ASSERT_EQ(call(cluster, {"POST", "/test/config", R"({"confirm_email":true})", {}, "", false}).status, 200);
  // Goes through call directly, because sign_up reads an access_token from the reply and there is
  // none here.
  auto a = call(cluster, {"POST", "/auth/v1/signup",
                          R"({"email":"new@example.test","password":"secret-pass","data":{"username":"newbie"}})", {kJson}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.json().contains("access_token"));
  // The user stands at the top level of this reply, whereas a sign-up that opens a session nests
  // it under "user".
  EXPECT_EQ(a.json()["user_metadata"]["username"], "newbie");
  // The identical request is sent before and after the confirmation, so only the confirmation can
  // explain the change from 400 to 200.
  const Call grant{"POST", "/auth/v1/token?grant_type=password", R"({"email":"new@example.test","password":"secret-pass"})",
                   {kJson}};
  auto refused = call(cluster, grant);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["msg"], "Email not confirmed");
  ASSERT_EQ(call(cluster, {"POST", "/test/confirm", R"({"email":"new@example.test"})", {}, "", false}).status, 200);
  EXPECT_EQ(call(cluster, grant).status, 200);
  // In a bcrypt hash $2a$ marks the scheme and 10 is the cost. The new account is the only one
  // after the reset, hence a count of 1.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM auth.users WHERE encrypted_password LIKE '$2a$10$%'"), 1)
      << "passwords are kept as bcrypt hashes";
}

// Three kinds of refusal are told apart: a change aimed at another's rows matches none and
// succeeds with an empty list, a new row in another's name is a 403, and a write without a session
// is a 401.
TEST_F(HostedTest, AnotherUsersRowsCannotBeChangedOrForged) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  auto post_id = new_post(alice, "mine");
  // Gives alice a like of her own, the target of bob's delete below and the single like counted at
  // the end.
  ASSERT_EQ(post("/rest/v1/post_likes", {{"post_id", post_id}, {"user_id", alice.id}}, alice.token).status, 201);

  struct Case {
    std::string what;
    Call request;
  };
  // Each request asks for the representation, which turns the outcome into a 200 with a body. A
  // delete without it answers 204, and zero rows would then look just like success.
  const std::vector<Case> zero_rows{
      {"patch another's profile", {"PATCH", "/rest/v1/profiles?id=eq." + alice.id, R"({"display_name":"pwned"})",
                                   {kJson, kRepresentation}, bob.token}},
      {"patch another's post", {"PATCH", "/rest/v1/social_posts?id=eq." + post_id, R"({"title":"pwned"})",
                                {kJson, kRepresentation}, bob.token}},
      {"delete another's post", {"DELETE", "/rest/v1/social_posts?id=eq." + post_id, "", {kRepresentation}, bob.token}},
      {"delete another's like",
       {"DELETE", "/rest/v1/post_likes?post_id=eq." + post_id + "&user_id=eq." + alice.id, "", {kRepresentation}, bob.token}},
  };
  for (const auto& c : zero_rows) {
    auto a = call(cluster, c.request);
    EXPECT_EQ(a.status, 200) << c.what << ": " << a.body;
    // The filter names an existing row, so the empty list means that the row was out of bob's
    // reach, not that the id was wrong.
    EXPECT_EQ(a.body, "[]") << c.what;
  }
  // A write naming someone else is refused by the database's policy.
  const std::vector<Case> forged{
      {"post as another", {"POST", "/rest/v1/social_posts", json{{"author_id", alice.id}, {"title", "forged"}}.dump(),
                           {kJson}, bob.token}},
      {"comment as another", {"POST", "/rest/v1/post_comments",
                              json{{"post_id", post_id}, {"author_id", alice.id}, {"body", "forged"}}.dump(), {kJson}, bob.token}},
      {"follow for another", {"POST", "/rest/v1/user_follows",
                              json{{"follower_id", alice.id}, {"following_id", bob.id}}.dump(), {kJson}, bob.token}},
      {"take another's id", {"PATCH", "/rest/v1/profiles?id=eq." + bob.id,
                                      json{{"id", alice.id}}.dump(), {kJson}, bob.token}},
  };
  for (const auto& c : forged) {
    auto a = call(cluster, c.request);
    EXPECT_EQ(a.status, 403) << c.what << ": " << a.body;
    // 42501 is PostgreSQL's insufficient_privilege; seeing it in the reply shows that the refusal
    // came from the database.
    EXPECT_EQ(a.json()["code"], "42501") << c.what;
  }
  // Signed out, nothing is written at all.
  for (const auto& c : std::vector<Call>{
           {"POST", "/rest/v1/social_posts", json{{"author_id", alice.id}, {"title", "x"}}.dump(), {kJson}},
           {"PATCH", "/rest/v1/profiles?id=eq." + alice.id, R"({"bio":"x"})", {kJson, kRepresentation}},
           {"DELETE", "/rest/v1/social_posts?id=eq." + post_id}}) {
    // These requests still carry the publishable key, which is sent by default, so the 401 is due
    // to the missing user token.
    auto a = call(cluster, c);
    EXPECT_EQ(a.status, 401) << c.method << ": " << a.body;
  }

  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts WHERE title = 'mine'"), 1);
  // Together with the count by title this proves both halves: alice's post is unchanged, and
  // neither the forged nor the signed-out insert added a second one.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts"), 1);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_comments"), 0);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.user_follows"), 0);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_likes"), 1);
  // Looks for the very values the refused updates tried to write.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.profiles WHERE display_name = 'pwned' OR bio = 'x'"), 0);
}

TEST_F(HostedTest, ATakenUserNameIsAConflictWithItsCode) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  auto a = call(cluster, {"PATCH", "/rest/v1/profiles?id=eq." + bob.id, R"({"username":"alice"})", {kJson, kRepresentation},
                          bob.token});
  EXPECT_EQ(a.status, 409);
  // 23505 is PostgreSQL's unique_violation, passed on in the body beside the HTTP 409.
  EXPECT_EQ(a.json()["code"], "23505");
  EXPECT_NE(a.json()["message"].get<std::string>().find("duplicate key"), std::string::npos) << a.body;
  // The failed update must leave bob's row under its old name.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.profiles WHERE username = 'bob'"), 1);
}

TEST_F(HostedTest, APostsLikesAndCommentsGoWithIt) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  auto gone = new_post(alice, "to delete");
  // The second post is the control: it gets the same like and comment, so a delete that cleared
  // too much would show in its counts.
  auto kept = new_post(alice, "to keep");
  for (const auto& id : {gone, kept}) {
    ASSERT_EQ(post("/rest/v1/post_likes", {{"post_id", id}, {"user_id", bob.id}}, bob.token).status, 201);
    ASSERT_EQ(post("/rest/v1/post_comments", {{"post_id", id}, {"author_id", bob.id}, {"body", "gg"}}, bob.token).status, 201);
  }
  // Only the post is deleted by request; the likes and comments belong to bob, and no request
  // removes them.
  auto a = call(cluster, {"DELETE", "/rest/v1/social_posts?id=eq." + gone, "", {}, alice.token});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_likes WHERE post_id = '" + gone + "'"), 0);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_comments WHERE post_id = '" + gone + "'"), 0);
  // The kept post must still have exactly the one like and one comment given to it in the loop.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_likes WHERE post_id = '" + kept + "'"), 1);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.post_comments WHERE post_id = '" + kept + "'"), 1);
}

TEST_F(HostedTest, MalformedRequestsAreRefusedAndChangeNothing) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto post_id = new_post(alice, "safe");
  // One post plus one profile, so the sum is 2. The same sum is taken after the requests and must
  // not have moved.
  const auto before = count(cluster, "SELECT count(*) FROM public.social_posts WHERE title = 'safe'") +
                      count(cluster, "SELECT count(*) FROM public.profiles WHERE username = 'alice'");
  // Names and values that try to break out of their place in a query, and shapes the interface
  // does not accept. Some arrive percent-encoded: id%22%3D%22id decodes to id"="id, and
  // 1'%20or%20'1'='1 to 1' or '1'='1. The writes use alice's own token, so a 400 cannot be
  // mistaken for a missing permission.
  const std::vector<std::pair<std::string, Call>> cases{
      {"quote in select", {"GET", "/rest/v1/profiles?select=id,\"username\""}},
      {"semicolon in select", {"GET", "/rest/v1/profiles?select=id;drop%20table%20profiles"}},
      {"semicolon in a column name", {"GET", "/rest/v1/profiles?id;select=eq.1"}},
      {"quote in order", {"GET", "/rest/v1/profiles?order=created_at\".desc"}},
      {"unknown column", {"GET", "/rest/v1/profiles?select=id,password"}},
      {"unknown filter column", {"GET", "/rest/v1/profiles?secret=eq.1"}},
      {"operator other than eq", {"GET", "/rest/v1/profiles?username=like.a*"}},
      {"unknown embed", {"GET", "/rest/v1/social_posts?select=*,users(*)"}},
      {"foreign key of other tables", {"GET", "/rest/v1/social_posts?select=*,author:profiles!user_follows_follower_id_fkey(*)"}},
      {"embeds three deep", {"GET", "/rest/v1/profiles?select=*,social_posts(*,post_comments(*,author:profiles!post_comments_author_id_fkey(*)))"}},
      {"limit not a number", {"GET", "/rest/v1/profiles?limit=1;drop"}},
      {"three filters", {"GET", "/rest/v1/post_likes?post_id=eq.1&user_id=eq.2&created_at=eq.3"}},
      {"update with an unknown column",
       {"PATCH", "/rest/v1/profiles?id=eq." + alice.id, R"({"username":"x","is_admin":true})", {kJson}, alice.token}},
      {"update with a quoted key",
       {"PATCH", "/rest/v1/profiles?id=eq." + alice.id, R"({"username\" = 'x'; --":"x"})", {kJson}, alice.token}},
      {"update without a filter", {"PATCH", "/rest/v1/social_posts", R"({"title":"all"})", {kJson}, alice.token}},
      {"update filtered by a quoted column",
       {"PATCH", "/rest/v1/social_posts?id%22%3D%22id=eq.1", R"({"title":"all"})", {kJson}, alice.token}},
      {"delete without a filter", {"DELETE", "/rest/v1/social_posts", "", {}, alice.token}},
      {"delete with another operator", {"DELETE", "/rest/v1/social_posts?id=neq." + post_id, "", {}, alice.token}},
      {"insert with an unknown column",
       {"POST", "/rest/v1/social_posts", json{{"author_id", alice.id}, {"title", "x"}, {"owner", 1}}.dump(), {kJson}, alice.token}},
      {"value that is no id", {"DELETE", "/rest/v1/social_posts?id=eq.1'%20or%20'1'='1", "", {}, alice.token}},
  };
  for (const auto& [what, request] : cases) {
    auto a = call(cluster, request);
    // Each case must be a plain 400. A 200 would mean that the text was accepted, and a 500 that
    // it got further than the request checks.
    EXPECT_EQ(a.status, 400) << what << ": " << a.body;
  }
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts WHERE title = 'safe'") +
                count(cluster, "SELECT count(*) FROM public.profiles WHERE username = 'alice'"),
            before);
  // The sum above counts only posts titled 'safe'; this total also catches an insert that slipped
  // through under another title.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts"), 1);
  // A well-formed request for an unknown table is a 404, in contrast to the 400s above.
  EXPECT_EQ(call(cluster, {"GET", "/rest/v1/no_such_table?select=*"}).status, 404);
}

TEST_F(HostedTest, TokensExpireAndRefreshTokensAreGoodOnce) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  // A refresh rotates both tokens; the old refresh token then fails.
  const auto refresh = [&](const std::string& token) {
    return call(cluster, {"POST", "/auth/v1/token?grant_type=refresh_token", json{{"refresh_token", token}}.dump(), {kJson}});
  };
  // Spends alice.refresh. The reply carries the pair that takes its place.
  auto first = refresh(alice.refresh);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto next_access = first.json()["access_token"].get<std::string>();
  EXPECT_NE(next_access, alice.token);
  EXPECT_NE(first.json()["refresh_token"], alice.refresh);
  EXPECT_EQ(first.json()["user"]["id"], alice.id);
  EXPECT_EQ(call(cluster, {"GET", "/auth/v1/user", "", {}, next_access}).status, 200);
  // The refresh ends the earlier access token at once, even though its lifetime has not run out.
  EXPECT_EQ(call(cluster, {"GET", "/auth/v1/user", "", {}, alice.token}).status, 401) << "the replaced access token";
  // Presents the spent token a second time. The rest of the test signs in afresh by password and
  // does not build on this session.
  auto again = refresh(alice.refresh);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.json()["msg"].get<std::string>().find("Invalid Refresh Token"), std::string::npos);

  // An expired token is refused by every part of the interface.
  ASSERT_EQ(call(cluster, {"POST", "/test/config", R"({"token_lifetime":0})", {}, "", false}).status, 200);
  auto expired = call(cluster, {"POST", "/auth/v1/token?grant_type=password",
                                R"({"email":"alice@example.test","password":"secret-pass"})", {kJson}});
  // The sign-in itself still succeeds; the expiry shows only when the token is presented.
  ASSERT_EQ(expired.status, 200);
  const auto dead = expired.json()["access_token"].get<std::string>();
  EXPECT_EQ(call(cluster, {"GET", "/auth/v1/user", "", {}, dead}).status, 401);
  auto rest = call(cluster, {"POST", "/rest/v1/social_posts", json{{"author_id", alice.id}, {"title", "late"}}.dump(),
                             {kJson}, dead});
  // The body names alice as the author, so the request would be valid but for the expired token.
  EXPECT_EQ(rest.status, 401) << rest.body;
  EXPECT_EQ(call(cluster, {"POST", "/storage/v1/object/orvex-media/" + alice.id + "/a.png", "png", {"Content-Type: image/png"},
                           dead}).status, 401);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts WHERE title = 'late'"), 0);
  // Finds the session by the SHA-256 of the token, which works only if the hash is what the table
  // stores. The row is still there although its token has expired.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM auth.sessions WHERE access_hash = public.digest('" + dead + "', 'sha256')"), 1)
      << "sessions keep the token's hash";
}

TEST_F(HostedTest, StorageKeepsEachUserInTheirFolderAndServesRanges) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  // Twenty bytes, each different, so a returned range shows exactly which positions it came from.
  const std::string clip = "0123456789abcdefghij";
  // Uploads and deletes use this path with a token; the public variant below serves the same
  // object to readers without one.
  const auto path = "/storage/v1/object/orvex-media/" + alice.id + "/1700000000000_clip.mp4";
  const auto public_path = "/storage/v1/object/public/orvex-media/" + alice.id + "/1700000000000_clip.mp4";
  auto up = call(cluster, {"POST", path, clip, {"Content-Type: video/mp4", "x-upsert: true"}, alice.token});
  ASSERT_EQ(up.status, 200) << up.body;
  // Key is the bucket name followed by the object's path.
  EXPECT_EQ(up.json()["Key"], "orvex-media/" + alice.id + "/1700000000000_clip.mp4");

  // One read of the clip: the Range header to send, or none when empty, and the reply it must get.
  struct Read {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Both ends of a range count, so 2-5 is four bytes. A suffix of 3 on 20 bytes starts at 20 - 3 =
  // 17 and ends at 19, giving "hij". An offset of 40 lies past the end, so the reply is a 416 that
  // reports only the total length.
  for (const auto& r : std::vector<Read>{{"", 200, clip, ""},
                                         {"Range: bytes=2-5", 206, "2345", "bytes 2-5/20"},
                                         {"Range: bytes=-3", 206, "hij", "bytes 17-19/20"},
                                         {"Range: bytes=40-", 416, "", "bytes */20"}}) {
    // Sent with neither token nor publishable key, since public objects must be readable by
    // anyone.
    Call c{"GET", public_path, "", {}, "", false};
    if (!r.range.empty()) c.headers.push_back(r.range);
    auto a = call(cluster, c);
    EXPECT_EQ(a.status, r.status) << r.range;
    EXPECT_EQ(a.body, r.body) << r.range;
    // header returns an empty string for an absent header, so the unranged read also proves that
    // no Content-Range was sent.
    EXPECT_EQ(a.header("content-range"), r.content_range) << r.range;
    if (r.status != 416) {
      EXPECT_EQ(a.header("content-type"), "video/mp4");
      EXPECT_EQ(a.header("accept-ranges"), "bytes");
      EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    }
  }

  const std::string image_limit(8388608, 'x');
  struct Upload {
    std::string what;
    std::string folder, name, type;
    std::size_t size;
    int status;
  };
  // The image limit is probed on both sides: 8 * 1024 * 1024 = 8388608 bytes pass and 8388609 do
  // not. The encoded %2E%2E stands for "..", which must be refused as a path even though it starts
  // in bob's own folder. Only the 8 MiB image is stored.
  for (const auto& u : std::vector<Upload>{
           {"another user's folder", alice.id, "avatar_1.png", "image/png", 10, 403},
           {"the bucket's root", "", "avatar_1.png", "image/png", 10, 400},
           {"a dot-dot segment", bob.id + "/%2E%2E", "avatar_1.png", "image/png", 10, 400},
           {"a type not allowed", bob.id, "page.html", "text/html", 10, 415},
           {"an image of 8 MiB", bob.id, "banner_1.png", "image/png", 8388608, 200},
           {"an image one byte over", bob.id, "banner_2.png", "image/png", 8388609, 413},
       }) {
    // An empty folder leaves the bare file name, without a leading slash, which puts the object at
    // the bucket's root.
    const auto where = u.folder.empty() ? u.name : u.folder + "/" + u.name;
    auto a = call(cluster, {"POST", "/storage/v1/object/orvex-media/" + where, std::string(u.size, 'x'),
                            {"Content-Type: " + u.type, "x-upsert: true"}, bob.token});
    EXPECT_EQ(a.status, u.status) << u.what << ": " << a.body.substr(0, 200);
  }
  // A body of many reads comes back byte for byte (every byte value, no run repeating).
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  // A linear congruential step that relies on unsigned wrap-around. Bits 16 to 23 are taken
  // because the lowest bits of such a generator repeat after very few steps. From seed 7 the next
  // state is 3429651764; shifted by 16 that is 52332, whose low byte is 108.
  for (auto& c : large) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  const auto large_path = bob.id + "/1700000000001_clip.mp4";
  ASSERT_EQ(call(cluster, {"POST", "/storage/v1/object/orvex-media/" + large_path, large, {"Content-Type: video/mp4"}, bob.token})
                .status,
            200);
  // Compares with == inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB.
  EXPECT_TRUE(call(cluster, {"GET", "/storage/v1/object/public/orvex-media/" + large_path, "", {}, "", false}).body == large);
  // Removes the large object again, which the count at the end of the test depends on.
  EXPECT_EQ(call(cluster, {"DELETE", "/storage/v1/object/orvex-media/" + large_path, "", {}, bob.token}).status, 200);
  // Without x-upsert an existing object stays; with it, it is replaced.
  EXPECT_EQ(call(cluster, {"POST", path, "other", {"Content-Type: video/mp4"}, alice.token}).status, 409);
  EXPECT_EQ(call(cluster, {"POST", path, "v2", {"Content-Type: video/mp4", "x-upsert: true"}, alice.token}).status, 200);
  // Reading the object back shows that the upsert took effect and that the refused upload of
  // "other" did not.
  EXPECT_EQ(call(cluster, {"GET", public_path, "", {}, "", false}).body, "v2");
  // Delete: not another's, then the owner's.
  EXPECT_EQ(call(cluster, {"DELETE", path, "", {}, bob.token}).status, 404);
  // Bob's delete answered 404, the same as for an object that does not exist, so a read must show
  // that the clip survived.
  EXPECT_EQ(call(cluster, {"GET", public_path, "", {}, "", false}).status, 200);
  EXPECT_EQ(call(cluster, {"DELETE", path, "", {}, alice.token}).status, 200);
  EXPECT_EQ(call(cluster, {"GET", public_path, "", {}, "", false}).status, 404);
  // What remains is bob's 8 MiB banner: the clip and the large file were deleted, and the other
  // uploads were refused.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM storage.objects"), 1);
}

// Follows the redirects of a provider sign-in one by one, as a browser would.
struct Road {
  // The Location values in the order received, including an absolute one that ended the walk.
  std::vector<std::string> hops;
  // Where the walk ended: an absolute address, or the status and body of the first reply that was
  // not a 302.
  std::string last;
};
// Walks from path until a reply is no redirect or points off the server. An absolute address is
// recorded but not requested, because call puts the cluster's url in front of each path.
Road follow(const Cluster& cluster, std::string path) {
  Road road;
  // The bound stops a redirect loop. After five relative hops last stays empty, which the callers'
  // checks on it then report.
  for (int i = 0; i < 5; ++i) {
    auto a = call(cluster, {"GET", path, "", {}, "", false});
    if (a.status != 302) {
      road.last = std::to_string(a.status) + " " + a.body;
      break;
    }
    auto to = a.header("location");
    road.hops.push_back(to);
    if (!to.starts_with("/")) {
      road.last = to;
      break;
    }
    path = to;
  }
  return road;
}

TEST_F(HostedTest, AuthorizeReturnsToTheLoopbackWithTheTokensInTheFragment) {
  // Percent-encoded so that its own '?' and '=' stay inside the redirect_to parameter. It decodes
  // to a loopback callback that already has the query state=S1, which shows whether later
  // parameters are appended correctly.
  const std::string back = "http%3A%2F%2F127.0.0.1%3A28492%2Fcallback%3Fstate%3DS1";
  auto off = call(cluster, {"GET", "/auth/v1/authorize?provider=google&redirect_to=" + back, "", {}, "", false});
  EXPECT_EQ(off.status, 400) << "providers are off until switched on";

  // Switches both providers on and fixes the identity that Discord reports, so the metadata
  // checked below is known in advance.
  ASSERT_EQ(call(cluster, {"POST", "/test/config",
                           R"({"providers":{"google":true,"discord":true},"identity":{"discord":{"id":"42","username":"nelly",
                               "global_name":"Nelly","email":"nelly@example.test","avatar_url":"https://cdn.example/a.png"}}})",
                           {}, "", false}).status, 200);
  for (const auto& foreign : {"https%3A%2F%2Fevil.example%2Fcallback", "http%3A%2F%2Fevil.example%3A28492%2Fcallback",
                              "http%3A%2F%2F127.0.0.1.evil.example%3A28492%2F", "http%3A%2F%2Fu%40127.0.0.1%3A28492%2F",
                              "javascript%3Aalert(1)"}) {
    auto a = call(cluster, {"GET", std::string("/auth/v1/authorize?provider=google&redirect_to=") + foreign, "", {}, "", false});
    // Google is switched on by now, so this 400 can only be about redirect_to.
    EXPECT_EQ(a.status, 400) << foreign;
  }

  auto road = follow(cluster, "/auth/v1/authorize?provider=discord&redirect_to=" + back);
  // Two relative hops inside the server, then the loopback address, which is both hops[2] and
  // last. Fatal because the lines below rely on it.
  ASSERT_EQ(road.hops.size(), 3u) << road.last;
  const auto& end = road.last;
  // The tokens follow the '#', and a browser does not send that part to a server. The callback's
  // own state=S1 stays ahead of it.
  ASSERT_TRUE(end.starts_with("http://127.0.0.1:28492/callback?state=S1#access_token=")) << end;
  for (const auto* part : {"&refresh_token=", "&expires_in=3600", "&token_type=bearer"})
    EXPECT_NE(end.find(part), std::string::npos) << part;
  // 13 is the length of "access_token=", so start points at the token's first character; the token
  // runs up to the next '&'.
  const auto start = end.find("access_token=") + 13;
  const auto token = end.substr(start, end.find('&', start) - start);
  auto user = call(cluster, {"GET", "/auth/v1/user", "", {}, token});
  // Proves that the extracted token opens a real session and is not just text of the right shape.
  ASSERT_EQ(user.status, 200);
  const auto meta = user.json()["user_metadata"];
  EXPECT_EQ(meta["auth_provider"], "discord");
  EXPECT_EQ(meta["username"], "nelly");
  EXPECT_EQ(meta["display_name"], "Nelly");
  // The provider's username appears twice, as the username and as the handle, while global_name
  // becomes the display name.
  EXPECT_EQ(meta["discord_handle"], "nelly");
  EXPECT_EQ(meta["avatar_url"], "https://cdn.example/a.png");
  // The same identity again is the same user.
  auto second = follow(cluster, "/auth/v1/authorize?provider=discord&redirect_to=" + back);
  // Two complete sign-ins have run by now, so a count of 1 means that the second one found the
  // first one's account.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM auth.users"), 1);
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM auth.identities WHERE provider = 'discord'"), 1);

  // A denial comes back in the query, next to redirect_to's own.
  ASSERT_EQ(call(cluster, {"POST", "/test/config", R"({"decision":{"google":"deny"}})", {}, "", false}).status, 200);
  auto denied = follow(cluster, "/auth/v1/authorize?provider=google&redirect_to=" + back);
  // The callback already has a query, so the error joins it with '&' and not with a second '?'.
  EXPECT_TRUE(denied.last.starts_with("http://127.0.0.1:28492/callback?state=S1&error=access_denied&error_description="))
      << denied.last;
  // Without a fragment there is no place where tokens were handed over.
  EXPECT_EQ(denied.last.find('#'), std::string::npos);
  // A flow's state serves once.
  ASSERT_GE(road.hops.size(), 2u);
  // hops[1] is the request that led to the loopback with tokens. Sending it again must not produce
  // another session.
  EXPECT_EQ(call(cluster, {"GET", road.hops[1], "", {}, "", false}).status, 400);
}

// The ways accounts get abused, each with what must hold.
TEST_F(HostedTest, AccountsHoldUpUnderAbuse) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  const auto refresh = [&](const std::string& token) {
    return call(cluster, {"POST", "/auth/v1/token?grant_type=refresh_token", json{{"refresh_token", token}}.dump(), {kJson}});
  };
  // How often the database hashed a password while it answered a password sign-in (run
  // as the superuser, whose session counts its own function calls).
  const auto hashes_for = [&](const std::string& email, const std::string& password) {
    // Runs the sign-in function directly on a connection of its own and reads how many crypt calls
    // that transaction made. The result is -1 when the count could not be read, which matches no
    // expected value.
    auto db = super_db(cluster);
    // PostgreSQL counts function calls only when told to, and 'all' is needed to include those not
    // written in a procedural language. The open transaction keeps the count to this one call.
    EXPECT_TRUE(db.run("SET track_functions = 'all'; BEGIN"));
    auto grant = db.exec("SELECT auth.password_grant($1, $2, 60)::text", {email, password});
    EXPECT_TRUE(grant) << grant.error().message;
    // Must be read before the ROLLBACK, because this view covers the current transaction. coalesce
    // turns the absence of any crypt call into 0.
    auto calls = db.exec("SELECT coalesce(sum(calls), 0)::text FROM pg_stat_xact_user_functions WHERE funcname = 'crypt'");
    EXPECT_TRUE(db.run("ROLLBACK"));
    return calls && calls->scalar() ? std::stol(*calls->scalar()) : -1;
  };

  // A scenario with its name for the trace. Each check returns void, so an ASSERT inside ends that
  // scenario and the others still run.
  struct Case {
    std::string what;
    std::function<void()> check;
  };
  // The order is harmless to later cases: the first one ends alice's session, and those after it
  // use her address or id but not her tokens.
  const std::vector<Case> cases{
      {"a used refresh token that comes back ends its session",
       [&] {
         // The legitimate refresh: it spends alice.refresh and hands out the pair kept below.
         auto first = refresh(alice.refresh);
         ASSERT_EQ(first.status, 200) << first.body;
         const auto access = first.json()["access_token"].get<std::string>();
         const auto next = first.json()["refresh_token"].get<std::string>();
         // This second use is what ends the session, so the two checks after it must not be moved
         // ahead of it.
         EXPECT_EQ(refresh(alice.refresh).status, 400) << "the copy";
         EXPECT_EQ(call(cluster, {"GET", "/auth/v1/user", "", {}, access}).status, 401) << "the session's access token";
         // This token was never used; it fails because its whole session is gone.
         EXPECT_EQ(refresh(next).status, 400) << "the session's newer refresh token";
         auto other = call(cluster, {"POST", "/auth/v1/token?grant_type=password",
                                     R"({"email":"alice@example.test","password":"secret-pass"})", {kJson}});
         // Only the session was ended. The account and its password still work.
         EXPECT_EQ(other.status, 200) << "the user signs in again";
       }},
      {"an unknown address or a user without a password costs one hash, as a wrong password does",
       [&] {
         ASSERT_EQ(call(cluster, {"POST", "/test/config", R"({"providers":{"discord":true}})", {}, "", false}).status, 200);
         // Creates an account through the provider, which leaves it without a password; the count
         // below confirms that precondition.
         follow(cluster, "/auth/v1/authorize?provider=discord&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcb");
         ASSERT_EQ(count(cluster, "SELECT count(*) FROM auth.users WHERE encrypted_password IS NULL"), 1);
         // The yardstick for the next two. With equal hashing work, the time a refusal takes does
         // not tell whether an address has an account.
         EXPECT_EQ(hashes_for("alice@example.test", "wrong-pass"), 1) << "a wrong password";
         EXPECT_EQ(hashes_for("nobody@example.test", "wrong-pass"), 1) << "an unknown address";
         EXPECT_EQ(hashes_for("player.discord@example.test", "wrong-pass"), 1) << "a provider's user";
         auto unknown = call(cluster, {"POST", "/auth/v1/token?grant_type=password",
                                       R"({"email":"nobody@example.test","password":"wrong-pass"})", {kJson}});
         EXPECT_EQ(unknown.status, 400);
         EXPECT_EQ(unknown.json()["msg"], "Invalid login credentials");
       }},
      {"password checks leave the other requests free",
       [&] {
         // The accounts table is locked, so the sign-ins sent first wait in the database
         // as long as the test likes; a request sent after them is answered meanwhile.
         auto db = super_db(cluster);
         // This mode conflicts with every other lock, plain reads included, so any query on the
         // accounts waits until the ROLLBACK.
         ASSERT_TRUE(db.run("BEGIN; LOCK TABLE auth.users IN ACCESS EXCLUSIVE MODE"));
         // Held by pointer because RawClient closes its socket when destroyed; copying one as the
         // vector grows would close a socket still in use.
         std::vector<std::unique_ptr<RawClient>> sign_ins;
         const std::string body = R"({"email":"alice@example.test","password":"wrong-pass"})";
         for (int i = 0; i < 4; ++i) {
           sign_ins.push_back(std::make_unique<RawClient>(cluster.port()));
           // Written over raw sockets because call waits for curl to finish, and these requests
           // must stay open while the test goes on.
           sign_ins.back()->head("POST", "/auth/v1/token?grant_type=password", body.size(), {"apikey: " + kKey, kJson});
           sign_ins.back()->push_text(body);
         }
         RawClient settings(cluster.port());
         settings.head("GET", "/auth/v1/settings", 0, {"apikey: " + kKey});
         // status returns 0 if nothing arrives within the 20 seconds, so a server held up by the
         // sign-ins fails here and does not hang the test.
         EXPECT_EQ(settings.status(std::chrono::seconds(20)), 200) << "held up behind the sign-ins";
         // Confirms that the sign-ins were still waiting when the settings reply came; otherwise
         // that reply would prove nothing.
         for (auto& s : sign_ins) EXPECT_FALSE(s->answered()) << "a sign-in answered while its user's row was locked";
         // Releases the lock. It has to come before the loop below, which waits for the four
         // replies.
         ASSERT_TRUE(db.run("ROLLBACK"));
         for (auto& s : sign_ins) EXPECT_EQ(s->status(), 400);
       }},
      {"five hundred selected names are a bad request",
       [&] {
         std::string names = "id";
         // "id" plus 499 repeats makes 500 names.
         for (int i = 1; i < 500; ++i) names += ",id";
         EXPECT_EQ(call(cluster, {"GET", "/rest/v1/profiles?select=" + names}).status, 400);
         std::string embeds = "id";
         // Gives each embed its own alias, a1 to a499, so the entries cannot be refused merely as
         // repeated names.
         for (int i = 1; i < 500; ++i) embeds += ",a" + std::to_string(i) + ":social_posts(id)";
         EXPECT_EQ(call(cluster, {"GET", "/rest/v1/profiles?select=" + embeds}).status, 400);
         std::string sixty = "id";
         // "id" plus 59 times username makes 60 names, a number that is still accepted. The
         // repeats collapse into one key in the reply.
         for (int i = 1; i < 60; ++i) sixty += ",username";
         auto repeated = call(cluster, {"GET", "/rest/v1/profiles?select=" + sixty});
         EXPECT_EQ(repeated.status, 200) << repeated.body;
         EXPECT_EQ(repeated.json(), (json{{{"id", alice.id}, {"username", "alice"}}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// The name must match as a whole: a subdomain of the host passes, while the host's name followed
// by another domain does not. A permitted origin is still refused when it asks for a header
// outside the permitted ones.
TEST_F(HostedTest, CorsPreflightsPassForTheHostsOrigins) {
  struct Case {
    std::string origin, headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"http://orvex.localhost:47131", "apikey, authorization, content-type, prefer", 204},
           {"http://k3x9q2.orvex.localhost:47131", "apikey, x-upsert, content-type, authorization", 204},
           {"orvex://localhost", "apikey, authorization", 204},
           {"http://evil.example", "apikey", 403},
           {"http://orvex.localhost.evil.example", "apikey", 403},
           {"http://orvex.localhost:47131", "apikey, x-evil", 403},
       }) {
    // No publishable key here, because a browser sends a preflight without the page's own headers
    // and only lists their names.
    auto a = call(cluster, {"OPTIONS", "/rest/v1/profiles", "",
                            {"Origin: " + c.origin, "Access-Control-Request-Method: PATCH",
                             "Access-Control-Request-Headers: " + c.headers}, "", false});
    EXPECT_EQ(a.status, c.status) << c.origin << " " << c.headers;
    // On success the caller's own origin is echoed back, not a wildcard; on refusal the header is
    // absent, which header reports as an empty string.
    EXPECT_EQ(a.header("access-control-allow-origin"), c.status == 204 ? c.origin : "") << c.origin;
  }
  auto get = call(cluster, {"GET", "/rest/v1/profiles?select=*", "", {"Origin: http://orvex.localhost:47131"}});
  EXPECT_EQ(get.header("access-control-allow-origin"), "http://orvex.localhost:47131");
  auto foreign = call(cluster, {"GET", "/rest/v1/profiles?select=*", "", {"Origin: http://evil.example"}});
  // An ordinary request from a foreign origin gets no allow header, and without it a browser keeps
  // the reply from the page.
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
}

TEST_F(HostedTest, TestSwitchesInjectStatusesAndLogRequests) {
  // times is 1, so the first matching request gets the 503 and the second reaches the real
  // handler.
  ASSERT_EQ(call(cluster, {"POST", "/test/inject", R"({"path":"/rest/v1/profiles","status":503,"times":1,"delay_ms":50})",
                           {}, "", false}).status, 204);
  EXPECT_EQ(call(cluster, {"GET", "/rest/v1/profiles?select=*"}).status, 503);
  EXPECT_EQ(call(cluster, {"GET", "/rest/v1/profiles?select=*"}).status, 200);
  auto log = call(cluster, {"GET", "/test/log", "", {}, "", false}).json();
  // Only the two profile requests are listed, oldest first; the /test/ calls around them are not.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 503);
  // The query is logged without its leading '?'.
  EXPECT_EQ(log[1]["query"], "select=*");
}

// The rules hold in the database itself: the program's role, with another caller set,
// gets nothing it should not, whatever SQL it sends.
TEST_F(HostedTest, TheDatabaseRefusesTheLayersRoleWritesForAnotherCaller) {
  auto alice = sign_up(cluster, "alice@example.test", "alice");
  auto bob = sign_up(cluster, "bob@example.test", "bob");
  auto post_id = new_post(alice, "alice's");

  // One connection serves all the cases, so each must leave the role and settings as it found
  // them.
  auto db = layer_db(cluster);
  // Asks the catalogs about the login role. The owner of a table is normally exempt from its row
  // policies, so owning nothing matters as much as not being a superuser.
  auto facts = db.exec("SELECT r.rolsuper::text, r.rolinherit::text, "
                       "(SELECT count(*) FROM pg_class WHERE relowner = r.oid)::text, "
                       "(SELECT count(*) FROM pg_namespace WHERE nspowner = r.oid)::text, "
                       "(SELECT count(*) FROM pg_proc WHERE proowner = r.oid)::text "
                       "FROM pg_roles r WHERE r.rolname = current_user");
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->rows.at(0), (std::vector<std::optional<std::string>>{"false", "false", "0", "0", "0"}))
      << "no superuser, inherits nothing, owns nothing";

  // One statement and how it must fail. An empty role means that it runs as the login role itself,
  // without switching.
  struct Case {
    std::string what, role, sql;
    std::string refusal;  // SQLSTATE, or "0 rows"
  };
  const std::vector<Case> cases{
      {"update another's profile", "authenticated", "UPDATE public.profiles SET bio = 'x' WHERE id = '" + alice.id + "'", "0 rows"},
      {"delete another's post", "authenticated", "DELETE FROM public.social_posts WHERE id = '" + post_id + "'", "0 rows"},
      {"post as another", "authenticated",
       "INSERT INTO public.social_posts (author_id, title) VALUES ('" + alice.id + "', 'forged')", "42501"},
      {"object in another's folder", "authenticated",
       "INSERT INTO storage.objects (bucket_id, name, content_type, size) VALUES ('orvex-media', '" + alice.id +
           "/a.png', 'image/png', 1)", "42501"},
      {"anonymous insert", "anon", "INSERT INTO public.profiles (id, username) VALUES ('" + bob.id + "', 'z')", "42501"},
      {"the role itself reads no table", "", "SELECT count(*) FROM public.profiles", "42501"},
      {"the role itself reads no account", "", "SELECT count(*) FROM auth.users", "42501"},
      {"the role cannot turn off the policies", "authenticated", "ALTER TABLE public.profiles DISABLE ROW LEVEL SECURITY",
       "42501"},
      {"nor become the owner", "", "SET ROLE postgres", "42501"},
  };
  for (const auto& c : cases) {
    // Each case gets its own transaction. SET LOCAL and set_config with true last only until it
    // ends, and after an error PostgreSQL accepts nothing further until the ROLLBACK.
    ASSERT_TRUE(db.run("BEGIN"));
    if (!c.role.empty()) {
      // The name is joined into the text because SET ROLE takes no bound parameters; it comes from
      // the table above.
      ASSERT_TRUE(db.run("SET LOCAL ROLE " + c.role));
      // Sets the caller that the policies compare rows with: bob for a signed-in case, an empty id
      // for the anonymous one.
      ASSERT_TRUE(db.exec("SELECT set_config('request.user_id', $1, true)", {c.role == "anon" ? "" : bob.id}));
    }
    auto done = db.exec(c.sql);
    // Updates and deletes raise no error here: the policy hides the row, so the statement succeeds
    // and affects nothing.
    if (c.refusal == "0 rows") {
      ASSERT_TRUE(done) << c.what << ": " << done.error().message;
      EXPECT_EQ(done->affected, 0) << c.what;
    } else {
      ASSERT_FALSE(done) << c.what;
      // Checks the code as well, so a statement that failed for another reason, such as a syntax
      // error, does not pass as a refusal.
      EXPECT_EQ(done.error().sqlstate, c.refusal) << c.what << ": " << done.error().message;
    }
    ASSERT_TRUE(db.run("ROLLBACK"));
  }
  // The same writes for the caller they name go through.
  ASSERT_TRUE(db.run("BEGIN; SET LOCAL ROLE authenticated"));
  // Same role as before, but the caller is now the owner of the row.
  ASSERT_TRUE(db.exec("SELECT set_config('request.user_id', $1, true)", {alice.id}));
  auto own = db.exec("UPDATE public.profiles SET bio = 'mine' WHERE id = '" + alice.id + "'");
  ASSERT_TRUE(own) << own.error().message;
  // The control for the zero-row cases: the same kind of update does reach the row when the caller
  // owns it.
  EXPECT_EQ(own->affected, 1);
  ASSERT_TRUE(db.run("ROLLBACK"));
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.social_posts"), 1);
  // The successful update was rolled back too, so no profile may have a bio at the end.
  EXPECT_EQ(count(cluster, "SELECT count(*) FROM public.profiles WHERE bio <> ''"), 0);
}

}  // namespace
}  // namespace orvex::test::hosted
