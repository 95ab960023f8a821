// orvex-hosted's throughput beside a direct libpq query of the same rows: the feed's
// select (40 posts with their author, likes and comments embedded) and a like (an insert
// and its delete), as requests per second and their ratio; and the private cluster's
// start time. Starts its own cluster with scripts/hosted and stops it at the end.
//
//   hosted_bench [--seconds N]   (default 5 per measurement)
#include <curl/curl.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hosted/pg.hpp"
#include "hosted/rest.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kKey = ORVEX_SUPABASE_KEY;
// One string feeds both sides: the HTTP request appends it to its URL, and parse_query turns it
// into the plan whose SQL runs over libpq. Its limit of 40 equals the posts seeded and the row
// count checked at the end.
const std::string kFeedQuery =
    "select=*,author:profiles!social_posts_author_id_fkey(*),post_likes(user_id),post_comments(id,body,created_at,"
    "author_id,author:profiles!post_comments_author_id_fkey(username,display_name,avatar_url))"
    "&order=created_at.desc&limit=40";

// Holds one curl handle for its lifetime, so options set by one send stay in force for the next
// unless set again. The destructor frees the handle, so an Http must not be copied.
struct Http {
  CURL* curl = curl_easy_init();
  std::string base;
  ~Http() { curl_easy_cleanup(curl); }

  // libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
  // byte count received would make libcurl abort the transfer.
  static size_t sink(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  // One request on the kept-alive connection; the status, the body in `out`.
  long send(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
            std::string& out) {
    // sink only appends, so a reused string must be emptied or the previous answer would stay in
    // front of the new one.
    out.clear();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("apikey: " + kKey).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Prefer: return=representation");
    // An empty token leaves the header out, as the sign-up and feed requests do; the others act as
    // a signed-up user.
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    const auto url = base + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // HTTPGET takes the handle out of the POST mode an earlier call may have left, so no old body
    // is sent. POSTFIELDS does not copy the body, which must live until the transfer ends.
    if (method == "GET" || method == "DELETE") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The options above settle how a body is handled, while this one sets the verb sent: a DELETE
    // travels as a bodiless GET under another name.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    // Stays 0 when the transfer itself fails, which matches none of the statuses callers compare
    // with.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return status;
  }
};

// Splits each line at its first equals sign, so a value may contain more of them. Lines without
// one are skipped, a repeated key keeps its last value, and an unreadable file gives an empty map.
std::map<std::string, std::string> read_state(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Calls `once` for `seconds`; answers calls per second (0 when a call failed).
double rate(double seconds, const std::function<bool()>& once) {
  long n = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (!once()) return 0;
    ++n;
  }
  // The last call may end after the deadline, so the divisor is the time really elapsed: 1000
  // calls ending at 5.1 s give 196 per second, not 200.
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::atof(a.c_str() + 10);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  // The state file goes in a folder of this run's own (the script refuses a shared one).
  char folder[] = "/tmp/orvex-hosted-bench.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the path has to be a writable array.
  if (!::mkdtemp(folder)) {
    fmt::print(stderr, "hosted_bench: no private folder for the cluster's state\n");
    return 1;
  }
  const std::string state = std::string(folder) + "/cluster.state";
  const std::string script = ORVEX_SOURCE_DIR "/scripts/hosted";
  const auto started = Clock::now();
  // Only a zero exit from the script counts as a started cluster; its standard output is dropped
  // to keep the report clear.
  if (std::system(fmt::format("'{}' start --state '{}' --test --binary '{}' --key '{}' >/dev/null", script, state,
                              ORVEX_HOSTED_BINARY, kKey).c_str()) != 0) {
    fmt::print(stderr, "hosted_bench: the cluster did not start\n");
    return 1;
  }
  const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  auto values = read_state(state);
  int code = 0;
  // Run on the spot so that a failure can return early and still reach the stop command below.
  // Leaving it also destroys the curl handle and the database connection before the cluster is
  // stopped.
  [&] {
    // Has to come before Http, whose construction already creates a curl handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Http http;
    http.base = values["HOSTED_URL"];
    std::string out;
    // 5 users, 40 posts, each with 3 likes and 2 comments.
    std::vector<std::pair<std::string, std::string>> users;  // id, token
    for (int u = 0; u < 5; ++u) {
      auto email = fmt::format("bench{}@example.test", u);
      if (http.send("POST", "/auth/v1/signup", json{{"email", email}, {"password", "secret-pass"}}.dump(), "", out) != 200) {
        fmt::print(stderr, "sign-up failed: {}\n", out);
        code = 1;
        return;
      }
      auto s = json::parse(out);
      users.emplace_back(s["user"]["id"], s["access_token"]);
      // The profile takes the user's id and precedes the posts, because the feed embeds each
      // author from profiles through the post's author_id.
      http.send("POST", "/rest/v1/profiles", json{{"id", users.back().first}, {"username", fmt::format("bench{}", u)}}.dump(),
                users.back().second, out);
    }
    std::string last_post;
    for (int p = 0; p < 40; ++p) {
      const auto& author = users[p % users.size()];
      http.send("POST", "/rest/v1/social_posts",
                json{{"author_id", author.first}, {"title", fmt::format("Post {}", p)}, {"game_tag", "VALORANT"}}.dump(),
                author.second, out);
      // The Prefer header makes the insert answer with an array of the new rows, from which the id
      // is read. After the loop this holds the id of post 39.
      last_post = json::parse(out)[0]["id"];
      for (int l = 1; l <= 3; ++l) {
        // Offsets 1 to 3 modulo 5 never land on the author. Post 39 has author 4 and fans 0, 1 and
        // 2, which leaves user 3 free for the like measurement.
        const auto& fan = users[(p + l) % users.size()];
        http.send("POST", "/rest/v1/post_likes", json{{"post_id", last_post}, {"user_id", fan.first}}.dump(), fan.second, out);
        if (l <= 2)
          http.send("POST", "/rest/v1/post_comments",
                    json{{"post_id", last_post}, {"author_id", fan.first}, {"body", "gg"}}.dump(), fan.second, out);
      }
    }
    // The layer's own role over libpq, as the layer itself would run the same SQL.
    auto db = orvex::hosted::PgConnection::open("host=" + values["HOSTED_SOCKET"] +
                                                " dbname=orvex user=orvex_hosted passfile=" + values["HOSTED_PASSFILE"]);
    if (!db) {
      fmt::print(stderr, "libpq: {}\n", db.error());
      code = 1;
      return;
    }
    // Reading the catalogue and planning happen once, outside the timed loop, so the libpq rate
    // covers just the transaction and the SQL.
    auto catalogue = orvex::hosted::Catalogue::read(*db);
    auto feed_plan = orvex::hosted::plan_read(*catalogue, "social_posts", *orvex::hosted::parse_query(kFeedQuery));
    const auto& liker = users[3];  // neither the last post's author nor one of its fans

    const double feed_http = rate(seconds, [&] {
      return http.send("GET", "/rest/v1/social_posts?" + kFeedQuery, "", "", out) == 200;
    });
    // Counts the rows in the last feed response, which is still in the shared string.
    const auto feed_rows = json::parse(out).size();
    const double feed_pq = rate(seconds, [&] {
      auto tx = orvex::hosted::PgTransaction::begin(*db);
      // The role is set before the select, to match the feed request sent without a token. Any
      // step that fails ends the measurement with a rate of 0.
      return tx && tx->act_as("anon", "") && db->exec(feed_plan->sql, feed_plan->params) && tx->commit();
    });
    bool liked = false;
    const double like_http = rate(seconds, [&] {
      // Odd calls insert and even calls delete the same like, so the table does not grow with the
      // number of calls, and each call counts as one write.
      liked = !liked;
      if (liked)
        return http.send("POST", "/rest/v1/post_likes", json{{"post_id", last_post}, {"user_id", liker.first}}.dump(),
                         liker.second, out) == 201;
      return http.send("DELETE", "/rest/v1/post_likes?post_id=eq." + last_post + "&user_id=eq." + liker.first, "",
                       liker.second, out) == 200;
    });
    // An odd number of calls leaves the like in place; it is removed so that the libpq loop, which
    // also begins with an insert, starts from the same state.
    if (liked) http.send("DELETE", "/rest/v1/post_likes?post_id=eq." + last_post + "&user_id=eq." + liker.first, "", liker.second, out);
    liked = false;
    const double like_pq = rate(seconds, [&] {
      liked = !liked;
      auto tx = orvex::hosted::PgTransaction::begin(*db);
      if (!tx || !tx->act_as("authenticated", liker.first)) return false;
      auto done = liked ? db->exec("INSERT INTO public.post_likes (post_id, user_id) VALUES ($1, $2) RETURNING *",
                                   {last_post, liker.first})
                        : db->exec("DELETE FROM public.post_likes WHERE post_id = $1 AND user_id = $2 RETURNING *",
                                   {last_post, liker.first});
      // A delete that matches nothing is no SQL error, so the returned row is counted to prove
      // that the write took effect.
      return done && done->rows.size() == 1 && tx->commit();
    });
    fmt::print("orvex-hosted beside direct libpq ({} s each; like = an insert or its delete)\n", seconds);
    fmt::print("  cluster start (initdb, server, schema, program): {} ms (script's own count {} ms)\n", start_ms,
               values["HOSTED_START_MS"]);
    fmt::print("  feed select, {} posts with embeds: {:.0f} req/s over HTTP, {:.0f} queries/s over libpq, ratio {:.2f}\n",
               feed_rows, feed_http, feed_pq, feed_pq > 0 ? feed_http / feed_pq : 0);
    fmt::print("  like:                               {:.0f} req/s over HTTP, {:.0f} writes/s over libpq, ratio {:.2f}\n",
               like_http, like_pq, like_pq > 0 ? like_http / like_pq : 0);
    // Checked after printing, so the figures still appear when a failed measurement or a short
    // feed makes the program exit with 1.
    if (feed_rows != 40 || feed_http == 0 || feed_pq == 0 || like_http == 0 || like_pq == 0) code = 1;
  }();
  (void)std::system(fmt::format("'{}' stop --state '{}'", script, state).c_str());
  ::rmdir(folder);
  return code;
}
