// The desktop host end to end, on an Xvfb display of the test's own: the application
// as start-up builds it, with fixture pages (fixture_app.cpp, pages/), and the real
// program itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/gtk/web_listener.hpp"
#include "framework/gtk/x11_client.hpp"
#include "process/harness.hpp"
#include "process/xvfb.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every wait ends on what it awaits; its bound is only there so that a lost event fails the
// test, so it is generous enough for a loaded machine (within the test's time-out): the
// fixture page's checks together, its clip's alone over 60 s there.
constexpr auto kGenerous = 240s;

// "REPORT <json>" lines of the fixture program, by key (the last one wins).
std::map<std::string, Json> reports(const std::string& out) {
  std::map<std::string, Json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("REPORT ")) continue;
    auto report = Json::parse(line.substr(7), nullptr, false);
    if (report.is_object() && report.contains("key")) found[report["key"].get<std::string>()] = report["value"];
  }
  return found;
}

class DesktopHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (XvfbDisplay::available()) display_ = XvfbDisplay::start(1920, 1080);
    // None of these tests exercises the engine: no game in front, so no buffer is armed.
    quiet_ = quiet_desktop();
  }
  static void TearDownTestSuite() {
    display_.reset();
    std::error_code ignored;
    fs::remove(quiet_.second, ignored);
  }

  void SetUp() override {
    if (!XvfbDisplay::available())
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the desktop host's tests need a display";
    ASSERT_TRUE(display_) << "Xvfb did not start";
    auto client = XClient::open(display_->name(), display_->cookie());
    ASSERT_TRUE(client) << "cannot connect to the display " << display_->name();
    x_.emplace(std::move(*client));
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto all = display_->env();
    all["NO_AT_BRIDGE"] = "1";  // no accessibility bus in the sandbox
    all["NO_COLOR"] = "1";
    all.merge(extra);
    all.insert(quiet_);
    return all;
  }

  // The process encodes nothing: none of its threads is the encoder's ("hw-encoder-worker",
  // cut by the kernel).
  static void expect_no_encoder(AppProcess& app) {
    for (const auto& name : thread_names(app.pid()))
      EXPECT_FALSE(name.starts_with("hw-encoder")) << "an encoder thread runs: " << name;
  }

  // Runs the fixture program until its page has reported `until` (by default, once
  // it has run every check).
  std::unique_ptr<AppProcess> run_fixture(std::map<std::string, std::string> extra = {},
                                          const std::string& until = "done") {
    extra.try_emplace("ORVEX_FIXTURE_WEB", web_.origin());
    extra.try_emplace("ORVEX_FIXTURE_RUN", "1");
    auto app = std::make_unique<AppProcess>(AppProcess::Options{.env = env(extra), .binary = ORVEX_GTK_FIXTURE_APP});
    if (wait_report(*app, until)) expect_no_encoder(*app);
    return app;
  }

  // The clip played, and its picture before and after the seeks was the one at the
  // time the page asked for.
  static void expect_played(const Json& video) {
    ASSERT_TRUE(video.contains("duration")) << video;
    EXPECT_NEAR(video["duration"].get<double>(), 5.0, 0.1);
    EXPECT_EQ(video["width"], 320);
    const auto early = video["early"].get<std::vector<int>>(), late = video["late"].get<std::vector<int>>();
    EXPECT_TRUE(early[0] > 200 && early[1] < 60 && early[2] < 60) << "red at 1 s: " << video["early"];
    EXPECT_TRUE(late[0] < 60 && late[1] < 60 && late[2] > 200) << "blue at 4 s: " << video["late"];
  }

  // Waits until the page reported `key`, reported a failure or the program ended.
  bool wait_report(AppProcess& app, const std::string& key) {
    const bool ended = eventually(
        [&] {
          auto found = reports(app.out());
          return found.contains(key) || found.contains("failed") || !app.running();
        },
        kGenerous, 50ms);
    if (reports(app.out()).contains(key)) return true;
    ADD_FAILURE() << "the page did not report " << key << (ended ? "" : " in time");
    return false;
  }

  // On a loaded machine a window can be mapped before its size and place settle: its
  // geometry once it has the width and x asked for (or when the wait gave up).
  WindowGeometry settled_geometry(unsigned long window, int width, int x) {
    auto g = x_->geometry(window);
    (void)eventually([&] { return (g = x_->geometry(window)).width == width && g.x == x; }, kGenerous, 50ms);
    return g;
  }

  // The real program's first shown window, once it has logged its launch mode on the
  // desktop host.
  std::optional<unsigned long> shown_window(AppProcess& app, const std::string& mode) {
    auto window = x_->wait_window(app.pid(), "Orvex", kGenerous);
    if (!window) ADD_FAILURE() << "no window \"Orvex\" of the program\n" << app.out();
    EXPECT_NE(app.out().find("(" + mode + " mode, gtk host)"), std::string::npos) << app.out();
    return window;
  }

  // Closes "main" from its title bar, as a user would, and waits for the exit code.
  std::optional<int> close_main(AppProcess& app) {
    auto main = x_->wait_window(app.pid(), "Orvex", kGenerous);
    if (!main) {
      ADD_FAILURE() << "no window \"Orvex\" of the program";
      return std::nullopt;
    }
    x_->request_close(*main);
    return app.wait_exit(kGenerous);
  }

  // A 5 s H.264 + AAC clip made with ffmpeg in a folder of the test's own (a name with
  // a space and a "#", which the address must encode); none when ffmpeg is missing.
  // Its picture is red for the first half and blue for the second, so a seek shows.
  std::optional<fs::path> make_clip() {
    char pattern[] = "/tmp/orvex-clip-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::nullopt;
    clip_dir_ = pattern;
    const auto clip = clip_dir_ / "a clip #1.mp4";
    auto made = run_command({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                             "color=c=red:size=320x240:rate=30", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000", "-vf",
                             "drawbox=enable='gte(t,2.5)':x=0:y=0:w=iw:h=ih:color=blue:t=fill", "-t", "5", "-g", "30",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()},
                            {.timeout = 60s});
    if (!made || !made->ok()) return std::nullopt;
    return clip;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!clip_dir_.empty()) fs::remove_all(clip_dir_, ignored);
  }

  static inline std::unique_ptr<XvfbDisplay> display_;
  static inline std::pair<std::string, std::string> quiet_;
  std::optional<XClient> x_;
  WebListener web_;
  fs::path clip_dir_;
};

TEST_F(DesktopHost, APageCallsCommandsAndGetsEventsAndAUserCloseEndsTheProgramWithZero) {
  auto app = run_fixture();
  auto r = reports(app->out());
  EXPECT_EQ(r["bridge"], Json({{"label", "main"}, {"transport", "webkit"}, {"origin", "orvex://localhost"}}));
  // The product's own commands, their errors as the product words them.
  EXPECT_EQ(r["commands"]["version"], Json({{"ok", "0.2.1"}}));
  EXPECT_EQ(r["commands"]["unknown"], Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["commands"]["set"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["commands"]["after"], Json({{"ok", false}}));
  EXPECT_TRUE(r["commands"]["badArgs"].contains("err")) << r["commands"];
  // A command that throws answers an error; the calls after it are still answered.
  EXPECT_TRUE(r["commands"]["thrown"].contains("err")) << r["commands"];
  // A command's event reaches the page's listener; raw bytes arrive as an ArrayBuffer.
  EXPECT_EQ(r["event"]["payload"], Json({{"text", "hello from the page"}, {"window", "main"}}));
  EXPECT_EQ(r["event"]["answer"], Json({{"ok", {{"echoed", "hello from the page"}}}}));
  EXPECT_EQ(r["bytes"], Json({{"kind", "[object ArrayBuffer]"}, {"length", 300}, {"head", {0, 1, 2, 3}}, {"at256", 0}}));
  EXPECT_EQ(r["fileBytes"], Json({{"kind", "[object ArrayBuffer]"}, {"length", 300000}, {"firstWrong", -1}}));
  // Bytes the page passes: a Uint8Array arrives whole, a plain array is refused (bytes come as
  // a form's parts only), the cap holds, and a form posted by hand is a call.
  const auto& bytes = r["byteArguments"];
  ASSERT_TRUE(bytes["edit"].contains("ok")) << bytes;
  std::ifstream edit(bytes["edit"]["ok"].get<std::string>(), std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(edit), {}};
  ASSERT_EQ(written.size(), 70000u);
  EXPECT_EQ(written.substr(0, 4), "\x1A\x45\xDF\xA3");  // a WebM file's first bytes
  for (std::size_t i = 4; i < written.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(written[i]), i * 7 % 256) << "byte " << i;
  EXPECT_EQ(bytes["font"]["ok"]["size_bytes"], 1000) << bytes;
  EXPECT_EQ(bytes["plain"], Json({{"err", "invalid args `bytes` for command `import_custom_font`: invalid type: sequence, "
                                          "expected bytes (a part of a posted form)"}}));
  EXPECT_EQ(bytes["tooLarge"], Json({{"err", "Font file exceeds 25 MB limit"}}));
  // A form posted to /invoke is answered as the socket would frame it, under its call id.
  ASSERT_EQ(bytes["posted"]["status"], 200) << bytes;
  const auto posted = Json::parse(bytes["posted"]["body"].get<std::string>(), nullptr, false);
  ASSERT_EQ(posted.value("id", 0), 9) << bytes;
  ASSERT_TRUE(posted.contains("ok") && posted["ok"].is_string()) << bytes;
  std::ifstream posted_file(posted["ok"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(posted_file), {}), std::string("\x1a\x45\xdf\xa3\x00", 5));
  EXPECT_EQ(bytes["engineForm"], Json({{"status", 400}, {"body", "a call's form is posted as bytes, not as a FormData"}}));

  EXPECT_EQ(close_main(*app), 0);
  const auto out = app->out();
  const auto requested = out.find("WINDOW main close-requested"), destroyed = out.find("WINDOW main destroyed");
  ASSERT_NE(requested, std::string::npos) << out;
  ASSERT_NE(destroyed, std::string::npos) << out;
  EXPECT_LT(requested, destroyed);
}

TEST_F(DesktopHost, LocalFilesLoadWithByteRangesAndAnH264ClipPlaysAndSeeks) {
  auto clip = make_clip();
  if (!clip) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clip";
  const auto size = fs::file_size(*clip);

  auto app = run_fixture({{"ORVEX_FIXTURE_VIDEO", clip->string()}});
  auto r = reports(app->out());
  const auto& assets = r["assets"];
  EXPECT_EQ(assets["src"],
            "orvex://localhost/asset/%2Ftmp%2F" + clip_dir_.filename().string() + "%2Fa%20clip%20%231.mp4");
  EXPECT_EQ(assets["range"], Json({{"status", 206}, {"length", 10}, {"range", "bytes 10-19/" + std::to_string(size)},
                                   {"type", "video/mp4"}}));
  EXPECT_EQ(assets["whole"], Json({{"status", 200}, {"length", size}, {"range", nullptr}, {"type", "video/mp4"}}));
  EXPECT_EQ(assets["missingFile"]["status"], 404);
  EXPECT_EQ(assets["missingPage"]["status"], 404);

  expect_played(r["video"]);
  EXPECT_EQ(close_main(*app), 0);
}

// The media element comes with the program, not from its build folder: a copy run with
// that folder hidden (a private mount namespace) still plays the clip.
TEST_F(DesktopHost, ACopyOfTheProgramWithItsBuildFolderHiddenPlaysVideo) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the build folder needs a mount namespace (root)";
  auto clip = make_clip();
  if (!clip) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clip";
  const auto copy = clip_dir_ / "orvex-fixture-copy";
  fs::copy_file(ORVEX_GTK_FIXTURE_APP, copy);
  auto extra = env({{"ORVEX_FIXTURE_VIDEO", clip->string()}, {"ORVEX_FIXTURE_WEB", web_.origin()},
                    {"ORVEX_FIXTURE_RUN", "1"}});
  AppProcess app({.args = {"--mount", "--propagation", "private", "--", "sh", "-c",
                           "mount -t tmpfs tmpfs \"$1\" && exec \"$2\"", "sh", ORVEX_BUILD_DIR, copy.string()},
                  .env = extra,
                  .binary = "/usr/bin/unshare"});
  ASSERT_TRUE(wait_report(app, "done")) << app.out() << app.err();
  expect_no_encoder(app);
  expect_played(reports(app.out())["video"]);
  EXPECT_EQ(app.out().find("no media element"), std::string::npos) << app.out();
  EXPECT_EQ(close_main(app), 0);
}

// A frame may show a web page (a browser layer of the Recorder tab), which finds no bridge;
// the window itself never leaves the application's pages: the top frame's navigation to
// that origin is stopped before its request is sent, and no new window opens.
TEST_F(DesktopHost, WebPagesShowInFramesOnlyAndFramesGetNoBridge) {
  web_.set_page(
      "<!doctype html><script>var p;try{p=typeof parent.__ORVEX__}catch(e){p=e.name}"
      "new Image().src='/report?bridge='+typeof window.__ORVEX__+'&parent='+p</script>");
  auto app = run_fixture();
  auto r = reports(app->out());
  // A frame the page made itself runs with an opaque origin: no bridge, no handler,
  // no way into the page's own bridge, and its own attempt never arrives.
  EXPECT_EQ(r["frames"]["origin"], "null");
  EXPECT_EQ(r["frames"]["found"], Json({{"webkit", "undefined"}, {"bridge", "undefined"}, {"parent", "SecurityError"}}));
  EXPECT_FALSE(r.contains("from-frame"));
  EXPECT_FALSE(r.contains("from-frame-parent"));
  // The web page loaded in its frame, without the bridge and without reach into the page's.
  const auto seen = [this](const std::string& start) {
    for (const auto& line : web_.requests())
      if (line.starts_with(start)) return line;
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return !seen("GET /report").empty(); }, kGenerous, 50ms)) << "no report from the frame";
  EXPECT_EQ(seen("GET /report"), "GET /report?bridge=undefined&parent=SecurityError HTTP/1.1");
  EXPECT_FALSE(seen("GET /frame").empty());
  // Neither a new window nor the window itself went to another origin, and the server
  // never saw their requests. (WebKit's popup blocker is off in the fixture: the host
  // refused the new window.)
  EXPECT_EQ(r["left"], Json({{"popup", nullptr}, {"location", "orvex://localhost/index.html"}}));
  EXPECT_EQ(seen("GET /top"), "");
  EXPECT_EQ(seen("GET /popup"), "");
  const auto out = app->out();
  EXPECT_NE(out.find("refused a new window for " + web_.origin() + "/popup"), std::string::npos) << out;
  EXPECT_NE(out.find("kept the page; stopped showing " + web_.origin() + "/top"), std::string::npos) << out;
  EXPECT_EQ(close_main(*app), 0);
}

// The address of a local file: orvex://localhost/asset/<the path, percent-encoded>.
std::string asset_address(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address = "orvex://localhost/asset/";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      address += static_cast<char>(c);
    } else {
      address += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return address;
}

// A page of another origin loads the application's script and image, a local file's image
// and a local clip, then reports what became of each to its own origin (as the fixture
// page's probe does).
std::string foreign_probe(const fs::path& image, const fs::path& clip) {
  const auto on = [](const std::string& key, const std::string& loaded) {
    return " " + loaded + "=\"loads." + key + "='loaded'\" onerror=\"loads." + key + "='refused'\"";
  };
  return "<!doctype html><script>var loads={};</script><script src='orvex://localhost/probe.js'></script>"
         "<img src='orvex://localhost/mark.svg'" + on("image", "onload") + ">"
         "<img src='" + asset_address(image) + "'" + on("file", "onload") + ">"
         "<video preload=auto src='" + asset_address(clip) + "'" + on("video", "onloadedmetadata") + "></video>"
         "<script>var left=200;function done(){if(Object.keys(loads).length<3&&left-->0)return setTimeout(done,50);"
         "loads.script=window.orvexProbe||'refused';new Image().src='/report?'+"
         "['script','image','file','video'].map(function(k){return k+'='+loads[k]}).join('&')}"
         "addEventListener('load',done)</script>";
}

// Only the application's own pages load from its scheme: a web page, and a frame with an
// opaque origin that a page made, get neither its files nor local files through it (the
// clip, which a media element of ours reads past the scheme, neither).
TEST_F(DesktopHost, OtherOriginsCannotLoadTheApplicationsFilesNorLocalFiles) {
  auto clip = make_clip();
  if (!clip) GTEST_SKIP() << "ffmpeg (with libx264) is needed to make the clip";
  const auto image = clip_dir_ / "mark.svg";
  std::ofstream(image) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";
  web_.set_page(foreign_probe(image, *clip));

  auto app = run_fixture({{"ORVEX_FIXTURE_IMAGE", image.string()},
                          {"ORVEX_FIXTURE_VIDEO", clip->string()},
                          {"ORVEX_FIXTURE_FOREIGN", web_.origin() + "/page"}});
  const Json loaded = {{"script", "ran"}, {"image", "loaded"}, {"file", "loaded"}, {"video", "loaded"}};
  const Json refused = {{"script", "refused"}, {"image", "refused"}, {"file", "refused"}, {"video", "refused"}};
  EXPECT_EQ(reports(app->out())["loads"], Json({{"own", loaded}, {"data", refused}}));

  const auto report = [this] {
    for (const auto& line : web_.requests())
      if (line.starts_with("GET /report")) return line;
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return !report().empty(); }, kGenerous, 50ms)) << "no report from the foreign page";
  EXPECT_EQ(report(), "GET /report?script=refused&image=refused&file=refused&video=refused HTTP/1.1");
  EXPECT_EQ(close_main(*app), 0);
}

TEST_F(DesktopHost, TheWindowShowsThePageRenderedOnTheConfiguredBackground) {
  // With a clip, the picture shows a decoded video frame as well.
  std::map<std::string, std::string> extra;
  if (auto clip = make_clip()) extra["ORVEX_FIXTURE_VIDEO"] = clip->string();
  auto app = run_fixture(extra, "painted");
  auto main = x_->wait_window(app->pid(), "Orvex", kGenerous);
  ASSERT_TRUE(main);
  const fs::path png = fs::path(ORVEX_GTK_ARTIFACTS) / "desktop-host-main-window.png";
  fs::create_directories(png.parent_path());
  auto picture = x_->capture(*main, png);
  ASSERT_TRUE(picture) << "no picture of the window";
  std::cout << "screenshot: " << png.string() << "\n";
  EXPECT_EQ(picture->width, 1360);
  EXPECT_EQ(picture->height, 860);
  // Text, the title bar and the colour swatches: many colours, not a blank window.
  EXPECT_GT(picture->colours, 50u);
  for (std::uint32_t swatch : {0xe0402au, 0x2ac060u, 0x2a70e0u, 0x3a2f8fu})
    EXPECT_GT(picture->share_of(swatch), 0.005) << std::hex << swatch;
  // Where the page paints nothing, the window's background colour #07060d shows.
  EXPECT_GT(picture->share_of(0x07060d), 0.5);
  EXPECT_EQ(close_main(*app), 0);
}

TEST_F(DesktopHost, PageStorageWrittenInOneRunIsReadInTheNext) {
  char dir_pattern[] = "/tmp/orvex-profile-XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const fs::path profile = dir_pattern;
  const std::map<std::string, std::string> dirs = {{"XDG_DATA_HOME", (profile / "data").string()},
                                                   {"XDG_CACHE_HOME", (profile / "cache").string()}};
  for (const std::string run : {"1", "2"}) {
    auto extra = dirs;
    extra["ORVEX_FIXTURE_RUN"] = run;
    auto app = run_fixture(extra);
    const auto before = reports(app->out())["storage"]["before"];
    EXPECT_EQ(before, run == "1" ? Json(nullptr) : Json("written by run 1")) << "run " << run;
    EXPECT_EQ(close_main(*app), 0) << "run " << run;
  }
  EXPECT_TRUE(fs::exists(profile / "data" / "orvex" / "webview"));
  fs::remove_all(profile);
}

// The real program, its host chosen by the environment.
TEST_F(DesktopHost, WithADisplayTheProgramShowsMainAsConfiguredAndAUserCloseEndsIt) {
  AppProcess app({.args = {"--skip-update"}, .env = env({{"ORVEX_HOST", ""}})});
  auto main = shown_window(app, "SkipUpdate");
  ASSERT_TRUE(main);
  expect_no_encoder(app);
  const auto g = settled_geometry(*main, 1360, (1920 - 1360) / 2);
  EXPECT_EQ(g.width, 1360);
  EXPECT_EQ(g.height, 860);
  EXPECT_EQ(g.x, (1920 - 1360) / 2);  // centred
  EXPECT_EQ(g.y, (1080 - 860) / 2);
  EXPECT_EQ(x_->min_size(*main), std::pair(1020, 660));
  EXPECT_FALSE(x_->decorated(*main));
  x_->request_close(*main);
  EXPECT_EQ(app.wait_exit(kGenerous), 0);
}

// Without a flag the update splash shows; "main" stays hidden until the updater hands
// over, and closing the splash first ends the program.
TEST_F(DesktopHost, WithoutAFlagTheProgramShowsTheUpdaterAndKeepsMainHidden) {
  AppProcess app({.env = env({{"ORVEX_HOST", ""}})});
  auto updater = shown_window(app, "Normal");
  ASSERT_TRUE(updater);
  expect_no_encoder(app);
  const auto g = settled_geometry(*updater, 340, (1920 - 340) / 2);
  EXPECT_EQ(g.width, 340);
  EXPECT_EQ(g.height, 390);
  EXPECT_EQ(g.x, (1920 - 340) / 2);
  EXPECT_TRUE(x_->states(*updater).contains("_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(x_->windows(app.pid(), true), std::vector{*updater}) << "only the splash is shown";
  x_->request_close(*updater);
  EXPECT_EQ(app.wait_exit(kGenerous), 0);
}

// A program that cannot write its media element says so.
TEST_F(DesktopHost, WhenTheMediaElementCannotBeWrittenTheProgramWarnsAndRuns) {
  AppProcess app({.args = {"--skip-update"},
                  .env = env({{"ORVEX_HOST", ""}, {"ORVEX_CONTENT_CACHE", "/dev/null/orvex"}})});
  auto main = shown_window(app, "SkipUpdate");
  ASSERT_TRUE(main);
  const auto out = app.out();
  EXPECT_NE(out.find("no media element for the pages, so their videos will not play: cannot create /dev/null/orvex"),
            std::string::npos)
      << out;
  x_->request_close(*main);
  EXPECT_EQ(app.wait_exit(kGenerous), 0);
}

// The display goes first (Ctrl+C on `xvfb-run`, or the X server ends): the program says so
// and ends in order, its control socket removed as on any orderly end.
TEST(DesktopHostLosingItsDisplay, TheProgramEndsInOrderWhenTheDisplayGoesAway) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  auto display = XvfbDisplay::start(1280, 720);
  ASSERT_TRUE(display) << "Xvfb did not start";
  auto client = XClient::open(display->name(), display->cookie());
  ASSERT_TRUE(client) << "cannot connect to the display " << display->name();
  auto env = display->env();
  env["ORVEX_HOST"] = "";
  env["NO_AT_BRIDGE"] = "1";
  env["NO_COLOR"] = "1";
  env.insert(quiet_desktop());
  AppProcess app({.args = {"--skip-update"}, .env = env});
  ASSERT_TRUE(client->wait_window(app.pid(), "Orvex", kGenerous)) << app.out();
  const auto socket = app.sandbox() / "run" / "orvex" / ("orvex-sim-" + std::to_string(app.pid()) + ".sock");
  ASSERT_TRUE(fs::exists(socket)) << socket;
  client.reset();
  display.reset();  // the X server ends
  EXPECT_EQ(app.wait_exit(kGenerous), 1);
  EXPECT_NE(app.out().find("the display went away: ending"), std::string::npos) << app.out();
  EXPECT_FALSE(fs::exists(socket)) << "the control socket was left behind";
}

TEST(DesktopHostWithoutDisplay, TheProgramAsksForTheDesktopHostAndEndsWithTheStartFailure) {
  AppProcess app({.args = {"--skip-update"}, .env = {{"ORVEX_HOST", "gtk"}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(app.wait_exit(kGenerous), 101);
  EXPECT_NE(app.out().find("cannot open the display"), std::string::npos) << app.out();
}

}  // namespace
}  // namespace orvex::test
