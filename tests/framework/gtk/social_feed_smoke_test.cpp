// The social feed in the desktop host (WebKitGTK on an Xvfb display of the test's own),
// against the running orvex-hosted of the test cluster: signed in by the sign-in card,
// the feed loads a seeded clip post whose video plays from the hosted storage, and a
// 40 MB clip of the library (its bytes carried by the bridge as one base64 answer)
// publishes: its object holds every byte and the post names its public address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "hosted/hosted_rig.hpp"
#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kClipBytes = 40u * 1024u * 1024u;

// Runs the script until it answers `want`, for up to `tries` rounds of the hook's own bound.
Json wait_long(const fs::path& hook, const std::string& script, const Json& want, int tries) {
  Json last;
  for (int i = 0; i < tries; ++i) {
    last = wait_script(hook, script, want);
    if (last == Json({{"ok", want}})) break;
  }
  return last;
}

class SocialFeedInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    cluster_ = hosted::Cluster::from_state();
    ASSERT_FALSE(cluster_.url.empty()) << "ORVEX_HOSTED_STATE names no running cluster";
    display_ = XvfbDisplay::start(1280, 800);
    ASSERT_TRUE(display_);
    fs::create_directories(clips_);
    env_ = gtk_host_env(display_->env(), dir_, hook_);
    env_["USERPROFILE"] = (dir_ / "home").string();
    env_["SUPABASE_URL"] = cluster_.url;
    env_["ORVEX_SIM_DESKTOP"] = (dir_ / "desktop.json").string();
    std::ofstream(dir_ / "desktop.json")
        << R"({"monitors":[{"rect":{"x":0,"y":0,"width":1280,"height":800},"primary":true,"content":"changing"}],)"
        << R"("adapters":[{"vendor":"nvidia"}]})";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  hosted::Cluster cluster_;
  std::unique_ptr<XvfbDisplay> display_;
  const fs::path dir_ = fs::temp_directory_path() / ("orvex-social-smoke-" + std::to_string(::getpid()));
  const fs::path clips_ = dir_ / "home" / "Videos" / "RirovadUrezovo";
  const fs::path hook_ = dir_ / "hook.sock";
  std::map<std::string, std::string> env_;
};

TEST_F(SocialFeedInWebKit, TheFeedPlaysAPostAndA40MbClipPublishes) {
  const auto clip_url = hosted::seed_clip(cluster_);  // resets the cluster first
  auto user = hosted::sign_up(cluster_, "webkit-feed@example.test", "webkit_feed");
  auto seeded = hosted::call(cluster_, {"POST", "/rest/v1/social_posts",
                                        Json({{"author_id", user.id}, {"title", "Seeded clip"}, {"video_url", clip_url}}).dump(),
                                        {"Content-Type: application/json"}, user.token});
  ASSERT_EQ(seeded.status, 201) << seeded.body;
  {
    std::mt19937 noise(7);
    std::string bytes(kClipBytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(noise());
    std::ofstream(clips_ / "Big_Play.mp4", std::ios::binary) << bytes;
  }

  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, "return document.readyState === 'complete' && typeof socialState === 'object';", true),
            Json({{"ok", true}}))
      << app.out();
  const auto sign_in = R"(
    document.getElementById("top-account-btn").click();
    document.getElementById("soc-in-email").value = "webkit-feed@example.test";
    document.getElementById("soc-in-password").value = "secret-pass";
    document.getElementById("soc-auth-form").requestSubmit();
    return true;)";
  ASSERT_EQ(run_script(hook_, sign_in), Json({{"ok", true}})) << app.out();
  const auto loaded = R"(
    const v = document.querySelector("#soc-feed-stream video");
    return socialState.subView === "feed" && !!v && v.getAttribute("src");)";
  ASSERT_EQ(wait_script(hook_, loaded, clip_url), Json({{"ok", clip_url}})) << app.out();

  const auto play = R"(
    const v = document.querySelector("#soc-feed-stream video");
    v.muted = true;
    const played = new Promise((resolve) => {
      v.addEventListener("timeupdate", () => v.currentTime > 0.2 && resolve(["played", v.videoWidth]));
      v.addEventListener("error", () => resolve(["error", v.error && v.error.code]));
      setTimeout(() => resolve(["timeout", v.readyState]), 15000);
    });
    v.play().catch(() => {});
    return await played;)";
  EXPECT_EQ(run_script(hook_, play), Json({{"ok", {"played", 160}}})) << app.out();

  // The publish's phases are timed in the page (the read through the bridge up to the
  // upload's start, the upload, the insert) and printed for the benchmark's record. The
  // click is made once, with the clip listed: a script run again after a late answer would
  // publish twice.
  ASSERT_EQ(wait_script(hook_, "return state.clips.length;", 1), Json({{"ok", 1}})) << app.out();
  const auto publish = R"(
    const marks = (window.__smokePublishMarks = {});
    const realFetch = window.fetch;
    window.fetch = async (input, init) => {
      const url = String(input);
      const kind = url.includes("/storage/v1/object/orvex-media/") ? "upload" : url.endsWith("/rest/v1/social_posts") ? "insert" : null;
      if (kind) marks[kind + "Start"] = performance.now();
      const answer = await realFetch(input, init);
      if (kind) marks[kind + "End"] = performance.now();
      return answer;
    };
    openSocialComposer(state.clips[0]);
    marks.click = performance.now();
    document.getElementById("btn-soc-publish-now").click();
    return document.getElementById("soc-comp-title").value;)";
  ASSERT_EQ(run_script(hook_, publish), Json({{"ok", "Big Play"}})) << app.out();
  const auto published = R"(
    const p = socialState.posts.find((x) => x.title === "Big Play");
    return p ? p.video_url.startsWith(window.__ORVEX_HOSTED__.url) : false;)";
  ASSERT_EQ(wait_long(hook_, published, true, 6), Json({{"ok", true}})) << app.out();
  const auto phases = run_script(hook_, R"(
    const m = window.__smokePublishMarks;
    return [m.uploadStart - m.click, m.uploadEnd - m.uploadStart, m.insertEnd - m.insertStart].map(Math.round);)");
  if (phases.contains("ok") && phases["ok"].is_array() && phases["ok"].size() == 3)
    std::printf("publish of a 40 MB clip in WebKitGTK: read %s ms, upload %s ms, insert %s ms\n",
                phases["ok"][0].dump().c_str(), phases["ok"][1].dump().c_str(), phases["ok"][2].dump().c_str());
  EXPECT_EQ(hosted::count(cluster_, "SELECT size FROM storage.objects WHERE name LIKE '%\\_clip.mp4' AND name LIKE '" +
                                        user.id + "/%'"),
            static_cast<long>(kClipBytes));
  EXPECT_EQ(hosted::count(cluster_, "SELECT count(*) FROM public.social_posts WHERE title = 'Big Play' AND duration_secs = 30"), 1);
}

}  // namespace
}  // namespace orvex::test
