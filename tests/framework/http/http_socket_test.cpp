// The pages' WebSocket with a real peer (libsoup's client): calls and their answers,
// raw answers as binary frames, events to the right window, closing with the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/host_fixture.hpp"
#include "framework/http/socket_client.hpp"

namespace orvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PageSocket : public HttpHostFixture {
 protected:
  std::string ws_url(const std::string& label) const {
    return "ws://127.0.0.1:" + std::to_string(host->port()) + "/ws?window=" + label;
  }
  void open(SocketClient& client, const std::string& label) {
    auto failed = client.connect(ws_url(label), host->origin(), cookie());
    ASSERT_FALSE(failed) << *failed;
  }
  // Sends a call and returns the next text message as JSON.
  json call(SocketClient& client, const std::string& message) {
    client.send(message);
    auto frame = client.next();
    if (!frame || frame->binary) return json("no text answer");
    return json::parse(frame->data, nullptr, false);
  }
};

TEST_F(PageSocket, AnswersFromTheLoopAndFromOtherThreadsEachComeOnceWithTheirIds) {
  SocketClient page;
  open(page, "main");
  // Sent all at once: answers made on the loop thread go out at once, answers from
  // workers when they come; none is lost, doubled or given another call's id, and an
  // event emitted before an answer arrives before it.
  constexpr int kCalls = 60;
  const char* kinds[] = {"echo", "from_thread", "emit_then_answer"};
  for (int id = 0; id < kCalls; ++id)
    page.send(json({{"id", id}, {"name", kinds[id % 3]}, {"args", {{"n", id}}}}).dump());
  std::map<int, json> answers;
  std::vector<int> loop_answers;
  std::set<int> events;
  while (answers.size() < kCalls) {
    auto frame = page.next(10s);
    ASSERT_TRUE(frame && !frame->binary) << "answered " << answers.size();
    auto message = json::parse(frame->data);
    if (message.contains("event")) {
      events.insert(message["payload"]["n"].get<int>());
      continue;
    }
    const int id = message["id"].get<int>();
    EXPECT_FALSE(answers.contains(id)) << id;
    if (id % 3 == 2) {
      EXPECT_TRUE(events.contains(id)) << "the event of call " << id << " came after its answer";
    }
    if (id % 3 != 1) loop_answers.push_back(id);
    answers[id] = message;
  }
  for (const auto& [id, message] : answers) {
    const json args = {{"n", id}};
    EXPECT_EQ(message["ok"], id % 3 == 0 ? json({{"args", args}, {"window", "main"}}) : args) << id;
  }
  EXPECT_TRUE(std::ranges::is_sorted(loop_answers));
}

TEST_F(PageSocket, CallsAreAnsweredByIdWithValuesErrorsAndBytes) {
  SocketClient page;
  open(page, "main");
  EXPECT_EQ(call(page, R"({"id":1,"name":"echo","args":{"a":{"b":[1,2]}}})"),
            json::parse(R"({"id":1,"ok":{"args":{"a":{"b":[1,2]}},"window":"main"}})"));
  // An array of small numbers reaches the command as the array it is (bytes come as a form).
  EXPECT_EQ(call(page, R"({"id":9,"name":"echo","args":{"n":1,"b":[0,1,255]}})"),
            json::parse(R"({"id":9,"ok":{"args":{"n":1,"b":[0,1,255]},"window":"main"}})"));
  EXPECT_EQ(call(page, R"({"id":2,"name":"nope","args":{}})"), json::parse(R"({"id":2,"err":"Command nope not found"})"));
  EXPECT_EQ(call(page, R"({"id":3,"name":"fail","args":null})"), json({{"id", 3}, {"err", "it failed: \"quoted\""}}));
  EXPECT_EQ(call(page, R"({"id":4,"name":"slow"})"), json::parse(R"({"id":4,"ok":"late"})"));
  EXPECT_EQ(call(page, R"({"id":5,"name":"__window:minimize"})"), json::parse(R"({"id":5,"ok":null})"));
  EXPECT_TRUE(app->window_state("main")->minimized);

  // The largest id a page can hold, to see every byte of the little-endian prefix.
  const std::uint64_t id = (std::uint64_t{1} << 53) - 1;
  page.send(R"({"id":9007199254740991,"name":"blob"})");
  auto blob = page.next();
  ASSERT_TRUE(blob && blob->binary);
  ASSERT_EQ(blob->data.size(), 8u + 256u);
  std::uint64_t got = 0;
  for (int i = 7; i >= 0; --i) got = (got << 8) | static_cast<unsigned char>(blob->data[i]);
  EXPECT_EQ(got, id);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(blob->data[8 + i]), i);

  // A file's bytes: read straight into the frame, behind the same head.
  constexpr std::size_t kSize = 65'539;  // within the test client's largest message
  page.send(R"({"id":6,"name":"file_blob","args":{"size":65539}})");
  auto file = page.next();
  ASSERT_TRUE(file && file->binary);
  ASSERT_EQ(file->data.size(), 8u + kSize);
  EXPECT_EQ(file->data.substr(0, 8), std::string("\x06\0\0\0\0\0\0\0", 8));
  for (std::size_t i = 0; i < kSize; ++i)
    if (static_cast<unsigned char>(file->data[8 + i]) != i % 251) FAIL() << "byte " << i;
}

TEST_F(PageSocket, MalformedCallsWithAnIdGetAnErrorOthersNothing) {
  SocketClient page;
  open(page, "main");
  for (const char* bad : {R"({"id":1})", R"({"id":1,"name":""})", R"({"id":1,"name":"echo","args":[1]})",
                          R"({"id":1,"name":7})"}) {
    auto answer = call(page, bad);
    EXPECT_EQ(answer["id"], 1) << bad;
    EXPECT_TRUE(answer["err"].is_string()) << bad;
  }
  // No id to answer: dropped. The next call's answer is the next message.
  for (const char* lost : {"not json", "[1]", R"({"name":"echo"})", R"({"id":-1,"name":"echo"})",
                           R"({"id":1.5,"name":"echo"})", R"({"id":9007199254740992,"name":"echo"})"})
    page.send(lost);
  EXPECT_EQ(call(page, R"({"id":2,"name":"echo"})")["id"], 2);
}

TEST_F(PageSocket, AThrowingCommandAnswersAnErrorAndTheSocketLivesOn) {
  SocketClient page;
  open(page, "main");
  EXPECT_EQ(call(page, R"({"id":1,"name":"throw"})"), json({{"id", 1}, {"err", "command throw failed: boom"}}));
  EXPECT_EQ(call(page, R"({"id":2,"name":"echo"})")["id"], 2);
  EXPECT_FALSE(page.next(200ms));  // the throw was answered once
}

TEST_F(PageSocket, AnAnswerGivenInTheTurnThatEndsTheAppStillArrives) {
  SocketClient page;
  open(page, "main");
  EXPECT_EQ(call(page, R"({"id":7,"name":"exit_then_answer"})"), json::parse(R"({"id":7,"ok":42})"));
}

TEST_F(PageSocket, EventsReachEverySocketOfTheirWindow) {
  SocketClient main, reloaded, overlay;
  open(main, "main");
  open(reloaded, "main");
  open(overlay, "overlay");

  app->emit("tick", {{"n", 1}});
  const auto tick = json::parse(R"({"event":"tick","payload":{"n":1}})");
  for (auto* page : {&main, &reloaded, &overlay}) {
    auto frame = page->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::parse(frame->data), tick);
  }
  app->emit_to("overlay", "ping", true);
  auto ping = overlay.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(json::parse(ping->data), json::parse(R"({"event":"ping","payload":true})"));
  EXPECT_FALSE(main.next(200ms));
}

TEST_F(PageSocket, ClosingTheWindowClosesItsSockets) {
  SocketClient main, overlay;
  open(main, "main");
  open(overlay, "overlay");
  EXPECT_EQ(post("/test/windows/overlay/close", "").status, 200);
  EXPECT_EQ(overlay.wait_closed(), SOUP_WEBSOCKET_CLOSE_NORMAL);
  EXPECT_FALSE(main.wait_closed(200ms));
  EXPECT_EQ(call(main, R"({"id":1,"name":"echo"})")["id"], 1);
}

}  // namespace
}  // namespace orvex::test
