// The host's text rules on their own: where the bridge goes into a page, the pages'
// call message, a posted call's id and the not-found page both hosts answer with; and the
// file that keeps the label of the host's name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "framework/call_message.hpp"
#include "framework/http/host_label.hpp"
#include "framework/http/pages.hpp"
#include "framework/not_found_page.hpp"
#include "framework/posted_form.hpp"
#include "support/temp_dir.hpp"

namespace orvex::framework::http {
namespace {

TEST(InjectBridge, GoesFirstIntoTheHeadOrAfterTheDoctype) {
  const std::string tags = inject_bridge("", "main", "n0");
  struct Case {
    std::string html, expected;
  };
  const Case cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + tags + "<title>t</title></head></html>"},
      {"<HEAD lang=\"en\">x", "<HEAD lang=\"en\">" + tags + "x"},
      {"<header>no head</header>", tags + "<header>no head</header>"},
      {"<!DOCTYPE html>\n<body>b</body>", "<!DOCTYPE html>" + tags + "\n<body>b</body>"},
      {"plain", tags + "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_bridge(c.html, "main", "n0"), c.expected) << c.html;
  EXPECT_TRUE(tags.starts_with("<script nonce=\"n0\">"));
  EXPECT_TRUE(tags.ends_with("<script nonce=\"n0\" src=\"/__orvex/bridge.js\"></script>"));
  // A label cannot end the script element it is written into.
  auto hostile = inject_bridge("", "</script><script>alert(1)//", "n0");
  EXPECT_EQ(hostile.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(hostile.find(R"(window.__ORVEX_WINDOW__="\u003c/script>\u003cscript>alert(1)//")"), std::string::npos);
}

// `levels` arrays, one in another.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
nlohmann::json nested(std::size_t levels) {
  auto value = nlohmann::json::array();
  for (std::size_t i = 1; i < levels; ++i) value = nlohmann::json::array({value});
  return value;
}

TEST(CallMessage, OneParserForEveryHost) {
  const nlohmann::json none = nlohmann::json::object();
  struct Case {
    std::string text;
    std::optional<CallMessage> call;  // none: refused
    std::optional<std::uint64_t> id;  // of a refusal: the call can still be answered
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"name":"list_saved_clips","args":{"limit":3}})", CallMessage{7, "list_saved_clips", {{"limit", 3}}},
       {}, ""},
      {R"({"id":0,"name":"a"})", CallMessage{0, "a", none}, {}, ""},
      {R"({"id":-0,"name":"a","args":null})", CallMessage{0, "a", none}, {}, ""},
      {R"({"id":9007199254740991,"name":"a"})", CallMessage{9007199254740991u, "a", none}, {}, ""},
      {"not json", {}, {}, "not a JSON object"},
      {"[1,2]", {}, {}, "not a JSON object"},
      {R"({"name":"a"})", {}, {}, "no call id"},
      {R"({"id":-1,"name":"a"})", {}, {}, "no call id"},
      {R"({"id":1.5,"name":"a"})", {}, {}, "no call id"},
      {R"({"id":"1","name":"a"})", {}, {}, "no call id"},
      {R"({"id":9007199254740992,"name":"a"})", {}, {}, "no call id"},
      {R"({"id":3})", {}, 3, "the command name must be a non-empty text"},
      {R"({"id":3,"name":""})", {}, 3, "the command name must be a non-empty text"},
      {R"({"id":3,"name":7})", {}, 3, "the command name must be a non-empty text"},
      {R"({"id":4,"name":"a","args":[1]})", {}, 4, "the arguments must be a JSON object"},
      {R"({"id":5,"name":"a","args":"x"})", {}, 5, "the arguments must be a JSON object"},
      // An array of small numbers stays an array: bytes come as a form's parts only.
      {R"({"id":8,"name":"a","args":{"b":[0,255,7],"o":{"x":[1,2]}}})",
       CallMessage{8, "a", {{"b", {0, 255, 7}}, {"o", {{"x", {1, 2}}}}}}, {}, ""},
      // Nesting is bounded before anything is parsed: the message itself is its first level.
      {R"({"id":1,"name":"a","args":{"x":)" + deep(kMaxCallJsonDepth - 2) + "}}",
       CallMessage{1, "a", {{"x", nested(kMaxCallJsonDepth - 2)}}}, {}, ""},
      {R"({"id":1,"name":"a","args":{"x":)" + deep(kMaxCallJsonDepth - 1) + "}}", {}, {},
       "a call's JSON text may nest at most 64 levels deep"},
      {deep(4'000'000), {}, {}, "a call's JSON text may nest at most 64 levels deep"},
      // Brackets within texts are no nesting, escaped quotes no end of a text.
      {R"({"id":2,"name":"a","args":{"t":"\"[[[[)" + std::string(100, '[') + R"("}})",
       CallMessage{2, "a", {{"t", "\"[[[[" + std::string(100, '[')}}}, {}, ""},
      {R"({"id":2,"name":"a","args":{"t":")" + std::string(kMaxCallJsonBytes, 'x') + R"("}})", {}, {},
       "a call's JSON text may hold at most 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_call_message(c.text);
    if (c.call) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
      EXPECT_EQ(parsed->id, c.call->id) << c.text;
      EXPECT_EQ(parsed->name, c.call->name) << c.text;
      EXPECT_EQ(parsed->args, c.call->args) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().id, c.id) << c.text;
      EXPECT_EQ(parsed.error().text, c.error) << c.text;
    }
  }
}

// Both hosts read a posted call's id from its query the same way.
TEST(PostedForm, CallIdsInTheQuery) {
  struct Case {
    std::string_view query;
    std::optional<std::uint64_t> id;  // none: the query names no call
    bool refused = false;
  };
  const Case cases[] = {
      {"call=7", 7},
      {"window=main&call=0", 0},
      {"window=main&call=12#frag", 12},
      {"call=9007199254740991", 9007199254740991u},
      {"", {}},
      {"window=main", {}},
      {"recall=5", {}},
      {"call=", {}, true},
      {"call=-1", {}, true},
      {"call=1x", {}, true},
      {"call=+1", {}, true},
      {"call=%31", {}, true},
      {"call=9007199254740992", {}, true},
  };
  for (const auto& c : cases) {
    const auto id = call_id_in_query(c.query);
    ASSERT_EQ(id.has_value(), !c.refused) << c.query;
    if (id) EXPECT_EQ(*id, c.id) << c.query;
    else EXPECT_EQ(id.error(), "the call id must be a whole number") << c.query;
  }
}

// WCAG relative luminance of "#rrggbb".
double luminance(const std::string& hex) {
  auto channel = [&](int i) {
    double c = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

TEST(NotFoundPage, ReadableOnTheDarkWindowBackground) {
  // The page must bring both colours: a page without them shows the browser's black
  // text on the windows' dark background.
  const std::string page(kNotFoundPage);
  std::smatch background, text;
  ASSERT_TRUE(std::regex_search(page, background, std::regex(R"(html\{[^}]*background:(#[0-9a-fA-F]{6}))")));
  ASSERT_TRUE(std::regex_search(page, text, std::regex(R"(html\{[^}]*[^-]color:(#[0-9a-fA-F]{6}))")));
  double back = luminance(background[1]), front = luminance(text[1]);
  EXPECT_LT(back, 0.05) << "a dark page, like the window around it";
  EXPECT_GE((front + 0.05) / (back + 0.05), 7.0) << "contrast";
  EXPECT_NE(page.find("not found"), std::string::npos);
}

// The label of the host's name is made once and read back the same on every later run;
// the file is the user's alone, and one that anyone else could read or write is replaced.
TEST(HostLabel, KeptOncePerInstallationInAPrivateFile) {
  namespace fs = std::filesystem;
  test::TempDir dir{"orvex-label"};
  const auto file = dir.path / "data" / "orvex" / "http-host-label";
  auto first = installation_label(file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(installation_label(file).value_or(""), *first);

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> replaced = {
      {"readable by others",
       [&] { fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add); }},
      {"no label in it", [&] { std::ofstream(file) << "not a label\n"; }},
      {"a link to another file",
       [&] {
         std::ofstream(dir.path / "planted") << std::string(32, 'c') << "\n";
         fs::permissions(dir.path / "planted", fs::perms::owner_read | fs::perms::owner_write);
         fs::remove(file);
         fs::create_symlink(dir.path / "planted", file);
       }},
  };
  for (const auto& c : replaced) {
    auto before = installation_label(file).value_or("");
    c.spoil();
    auto after = installation_label(file);
    ASSERT_TRUE(after) << c.what << ": " << after.error();
    EXPECT_NE(*after, before) << c.what;
    EXPECT_NE(*after, std::string(32, 'c')) << c.what;
    EXPECT_FALSE(fs::is_symlink(file)) << c.what;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.what;
    EXPECT_EQ(installation_label(file).value_or(""), *after) << c.what;
  }
}

}  // namespace
}  // namespace orvex::framework::http
