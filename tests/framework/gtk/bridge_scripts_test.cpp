// The texts between the desktop host and a page's bridge.
#include <gtest/gtest.h>

#include "framework/gtk/bridge_scripts.hpp"

namespace orvex::framework::gtk {
namespace {

TEST(BridgeScripts, PageCallsAreReadStrictly) {
  auto call = parse_page_call(R"({"id":7,"name":"list_saved_clips","args":{"limit":3}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->name, "list_saved_clips");
  EXPECT_EQ(call->args, nlohmann::json({{"limit", 3}}));
  // Arguments left out are read as an empty object, so a command needs no separate case for them.
  EXPECT_EQ(parse_page_call(R"({"id":1,"name":"a"})")->args, nlohmann::json::object());

  struct Bad {
    std::string text;
    std::optional<std::uint64_t> id;  // answered with an error when known
  };
  // The id is reported back when it is itself valid, even if the name or arguments are not, so
  // that the page's waiting call can be answered. A negative or fractional id is no id, and
  // neither is 9007199254740992, which is 2^53, one past the largest integer a page's number holds
  // safely.
  for (const auto& c : std::vector<Bad>{{"not json", std::nullopt},
                                        {"[1,2]", std::nullopt},
                                        {R"({"name":"a"})", std::nullopt},
                                        {R"({"id":-1,"name":"a"})", std::nullopt},
                                        {R"({"id":1.5,"name":"a"})", std::nullopt},
                                        {R"({"id":9007199254740992,"name":"a"})", std::nullopt},
                                        {R"({"id":3})", 3},
                                        {R"({"id":3,"name":""})", 3},
                                        {R"({"id":4,"name":"a","args":[1]})", 4},
                                        {R"({"id":5,"name":"a","args":"x"})", 5}}) {
    auto result = parse_page_call(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().id, c.id) << c.text;
  }
}

TEST(BridgeScripts, AnswersAreScriptsThatCannotBreakOut) {
  // The text is JSON, so quotes, line breaks and a closing script tag stay inside it.
  auto script = receive_script({{"id", 1}, {"err", "a \"quote\"\n</script>"}});
  // "err" comes before "id" although it was given second: a nlohmann::json object keeps its keys
  // sorted.
  EXPECT_EQ(script,
            "window.__ORVEX__ && window.__ORVEX__.__receive({\"err\":\"a \\\"quote\\\"\\n</script>\",\"id\":1});");
  // Invalid UTF-8 from a command does not throw.
  EXPECT_NO_THROW(receive_script({{"event", "e"}, {"payload", std::string("\xff\xfe")}}));
  // In base64 the first three bytes become "AAEC" and the last three "/f7/"; values above 127 must
  // not be changed on the way.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 253, 254, 255};
  EXPECT_EQ(receive_binary_script(42, bytes), "window.__ORVEX__ && window.__ORVEX__.__receiveBinary(42, \"AAEC/f7/\");");
  // No bytes still make a call with an empty string, so the page gets its answer.
  EXPECT_EQ(receive_binary_script(1, {}), "window.__ORVEX__ && window.__ORVEX__.__receiveBinary(1, \"\");");
}

TEST(BridgeScripts, TheLabelIsAStringLiteralAndTheTransportIsWebkit) {
  auto script = page_script("we\"ird\nlabel", "/*bridge*/");
  EXPECT_NE(script.find("window.__ORVEX_WINDOW__ = \"we\\\"ird\\nlabel\";"), std::string::npos) << script;
  EXPECT_NE(script.find("window.__ORVEX_TRANSPORT__ = \"webkit\";"), std::string::npos);
  EXPECT_TRUE(script.ends_with("/*bridge*/"));
  // The bridge's text comes last, so the window label and transport are already set when it runs.
  EXPECT_LT(script.find("__ORVEX_TRANSPORT__"), script.find("/*bridge*/"));
}

}  // namespace
}  // namespace orvex::framework::gtk
