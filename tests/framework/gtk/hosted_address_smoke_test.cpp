// The hosted project's address in the desktop host (WebKitGTK on an Xvfb display of the
// test's own), against the running orvex-hosted of the test cluster: the page gets
// {url, key}, may fetch from that origin and play a clip from its storage, and may not
// fetch from another origin; a plain-http override to a remote host is refused and logged;
// the social tab's e-mail sign-in works from the desktop host's own origin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "hosted/hosted_rig.hpp"
#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "test_hook_client.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// True once the document has loaded and the page's script has made its global state object. For a
// name not declared yet typeof gives "undefined" instead of throwing, so the script can be polled
// from the first moment.
constexpr const char* kBooted = "return document.readyState === 'complete' && typeof state === 'object';";

// Gives each test its own display, folder and hook socket path, and an environment that still
// lacks SUPABASE_URL: a test sets that before it constructs AppProcess. The process is a local of
// the test body, so it is destroyed before TearDown removes the folder and before display_ goes.
class HostedAddressInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    cluster_ = hosted::Cluster::from_state();
    ASSERT_FALSE(cluster_.url.empty()) << "ORVEX_HOSTED_STATE names no running cluster";
    display_ = XvfbDisplay::start(1280, 800);
    ASSERT_TRUE(display_);
    fs::create_directories(dir_);
    // Assigns the whole map, so additions such as ORVEX_SIM_DESKTOP have to come after it.
    env_ = gtk_host_env(display_->env(), dir_, hook_);
    env_["ORVEX_SIM_DESKTOP"] = (dir_ / "desktop.json").string();
    // The folder must exist by now, since a stream creates no directories. The temporary stream
    // closes at the end of the statement, so the file is complete before a program starts. Its
    // monitor has the display's 1280x800.
    std::ofstream(dir_ / "desktop.json")
        << R"({"monitors":[{"rect":{"x":0,"y":0,"width":1280,"height":800},"primary":true,"content":"changing"}],)"
        << R"("adapters":[{"vendor":"nvidia"}]})";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there may be no folder; with the error code a
    // failed removal does not throw.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  hosted::Cluster cluster_;
  std::unique_ptr<XvfbDisplay> display_;
  // Declared before hook_, whose initialiser uses it. Tests of one process share this name, so
  // each depends on the removal in TearDown.
  const fs::path dir_ = fs::temp_directory_path() / ("orvex-hosted-smoke-" + std::to_string(::getpid()));
  const fs::path hook_ = dir_ / "hook.sock";
  std::map<std::string, std::string> env_;
};

TEST_F(HostedAddressInWebKit, ThePageReachesAndPlaysFromTheConfiguredOriginOnly) {
  const auto clip = hosted::seed_clip(cluster_);
  const auto port = cluster_.url.substr(cluster_.url.rfind(':') + 1);
  env_["SUPABASE_URL"] = cluster_.url;
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();

  EXPECT_EQ(run_script(hook_, "return window.__ORVEX_HOSTED__;"),
            Json({{"ok", {{"url", cluster_.url}, {"key", hosted::kKey}}}}));
  const auto fetch_settings = R"(
    const h = window.__ORVEX_HOSTED__;
    const r = await fetch(h.url + "/auth/v1/settings", {headers: {apikey: h.key}});
    return [r.status, (await r.json()).external.email];)";
  EXPECT_EQ(run_script(hook_, fetch_settings), Json({{"ok", {200, true}}})) << app.out();

  // The listeners are attached before src is set, so no event is missed. The first resolve wins,
  // so a media error or a timeout comes back as a readable answer instead of ["loaded", 160]. The
  // clip is inserted as JSON, which quotes and escapes it for the script.
  const auto play = R"(
    const v = document.createElement("video");
    v.muted = true;
    const done = new Promise((resolve) => {
      v.addEventListener("loadedmetadata", () => resolve(["loaded", v.videoWidth]));
      v.addEventListener("error", () => resolve(["error", v.error && v.error.code]));
      setTimeout(() => resolve(["timeout"]), 120000);  // over 45 s beside other suites on two busy cores
    });
    v.src = )" + Json(clip).dump() + R"(;
    document.body.appendChild(v);
    const result = await done;
    v.remove();
    return result;)";
  EXPECT_EQ(run_script(hook_, play), Json({{"ok", {"loaded", 160}}})) << app.out();

  // The same server under another origin is not one the policy allows.
  const auto foreign = R"(
    const violated = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), {once: true});
      setTimeout(() => resolve("none"), 10000);
    });
    let outcome;
    try { await fetch("http://localhost:)" + port + R"(/auth/v1/settings"); outcome = "fetched"; }
    catch (e) { outcome = "refused"; }
    return [outcome, await violated];)";
  // Only the host name differs from the cluster's address, yet that makes another origin. The
  // listener is registered before the fetch, and the answer waits up to 10 s for the event.
  const auto refused = run_script(hook_, foreign);
  // Must stop the test here: reading a missing key of a const Json is undefined behaviour.
  ASSERT_TRUE(refused.contains("ok")) << refused.dump();
  EXPECT_EQ(refused["ok"][0], "refused");
  // A fetch also rejects on network or cross-origin errors; the violated directive shows that the
  // content policy refused this one.
  EXPECT_TRUE(refused["ok"][1].get<std::string>().starts_with("connect-src")) << refused.dump();
}

TEST_F(HostedAddressInWebKit, APlainHttpOverrideToARemoteHostIsRefusedWithItsLogLine) {
  env_["SUPABASE_URL"] = "http://hosted.example.com";
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, kBooted, true), Json({{"ok", true}})) << app.out();
  // With the override refused, the page is given the local default address.
  EXPECT_EQ(run_script(hook_, "return window.__ORVEX_HOSTED__.url;"), Json({{"ok", "http://127.0.0.1:54321"}}));
  EXPECT_NE(app.out().find(R"(SUPABASE_URL "http://hosted.example.com" refused)"), std::string::npos) << app.out();
}

TEST_F(HostedAddressInWebKit, AnEmailSignInFromTheAppsOwnOriginStoresTheSession) {
  // Clears the cluster first, so that an account left by an earlier run cannot collide with this
  // sign-up.
  hosted::reset(cluster_);
  hosted::sign_up(cluster_, "webkit@example.test", "webkit_user");
  env_["SUPABASE_URL"] = cluster_.url;
  AppProcess app({.args = {"--skip-update"}, .env = env_});
  ASSERT_EQ(wait_script(hook_, "return document.readyState === 'complete' && typeof socialState === 'object';", true),
            Json({{"ok", true}}))
      << app.out();
  // requestSubmit fires the form's submit event, which submit() would skip. The script returns
  // without awaiting the sign-in, so its answer shows only the page's scheme; the wait for the
  // account label below marks the end of the sign-in.
  const auto sign_in = R"(
    document.getElementById("top-account-btn").click();
    document.getElementById("soc-in-email").value = "webkit@example.test";
    document.getElementById("soc-in-password").value = "secret-pass";
    document.getElementById("soc-auth-form").requestSubmit();
    return location.protocol;)";
  EXPECT_EQ(run_script(hook_, sign_in), Json({{"ok", "orvex:"}})) << app.out();
  EXPECT_EQ(wait_script(hook_, "return document.getElementById('top-acct-label').textContent;", "@webkit_user"),
            Json({{"ok", "@webkit_user"}}))
      << app.out();
  // Read only after the label has changed. The token's value is not known beforehand, so its type
  // and length are checked; with nothing stored, JSON.parse gives null and the script throws.
  const auto kept = R"(
    const s = JSON.parse(localStorage.getItem("wluwu_xm_rhuzxrr_n9"));
    return [typeof s.access_token === "string" && s.access_token.length > 0, s.user.email];)";
  EXPECT_EQ(run_script(hook_, kept), Json({{"ok", {true, "webkit@example.test"}}})) << app.out();
}

}  // namespace
}  // namespace orvex::test
