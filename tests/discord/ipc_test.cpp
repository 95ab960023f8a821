// IPC frames and sockets: the wire format, malformed frames from the peer, peers that
// vanish or go silent, and which listeners are trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "discord/discord_rig.hpp"
#include "discord/fake_discord.hpp"
#include "discord/ipc.hpp"

namespace orvex::discord {
namespace {

using nlohmann::json;

struct SocketPair {
  IpcConnection ours;
  int theirs = -1;
  explicit SocketPair(std::chrono::milliseconds frame_timeout = kFrameTimeout) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = IpcConnection(fds[0], frame_timeout);
    theirs = fds[1];
  }
  ~SocketPair() { close_theirs(); }
  void close_theirs() {
    if (theirs >= 0) ::close(theirs);
    theirs = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string receive(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const auto n = ::recv(theirs, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return out.substr(0, got);
  }
};

TEST(IpcFrames, WritesLittleEndianHeaderAndCompactSortedBody) {
  SocketPair pair;
  const json body = {{"nonce", "n"}, {"cmd", "SET_ACTIVITY"}, {"args", {{"pid", 42}, {"activity", nullptr}}}};
  ASSERT_TRUE(write_ipc_frame(pair.ours, Opcode::Frame, body));
  const std::string text = R"({"args":{"activity":null,"pid":42},"cmd":"SET_ACTIVITY","nonce":"n"})";
  EXPECT_EQ(pair.receive(8 + text.size()), test::frame_bytes(1, text));

  pair.send(test::frame_bytes(0x01020304, R"({"evt":"READY"})"));
  const auto frame = read_ipc_frame(pair.ours);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->opcode, 0x01020304u);
  EXPECT_EQ(frame->value, (json{{"evt", "READY"}}));
}

TEST(IpcFrames, RefusesMalformedFramesWithTheirErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      // The announced length is refused before any body byte is read.
      {test::frame_bytes(1, "").substr(0, 4) + std::string("\x01\x00\x40\x00", 4), "Discord IPC frame exceeded 4 MB"},
      {std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8), "Discord IPC frame exceeded 4 MB"},
      {test::frame_bytes(1, "{\"a\":\n nope}"), " at line 2 column 3"},
      {test::frame_bytes(1, ""), " at line 1 column 0"},
      {test::frame_bytes(1, "{\"a\":1}").substr(0, 10), "failed to fill whole buffer"},
      {std::string("\x01\x00\x00", 3), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send(c.bytes);
    pair.close_theirs();
    const auto frame = read_ipc_frame(pair.ours);
    ASSERT_FALSE(frame) << c.error;
    EXPECT_TRUE(frame.error().ends_with(c.error)) << frame.error();
  }
}

TEST(IpcFrames, AcceptsABodyOfExactlyFourMebibytes) {
  // The frame's deadline is for a loaded machine (beside other suites on two busy cores the
  // frame took longer than the link's 3 s); a read that gives up closes our end, so the
  // writer ends too.
  SocketPair pair(std::chrono::seconds(60));
  const std::string body = "\"" + std::string(kMaxFrameBody - 2, 'a') + "\"";
  std::thread writer([&] { pair.send(test::frame_bytes(1, body)); });
  const auto frame = read_ipc_frame(pair.ours);
  pair.ours.close();
  writer.join();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->value.get<std::string>().size(), kMaxFrameBody - 2);
}

TEST(IpcFrames, WritingToAVanishedPeerIsAnErrorNotASignal) {
  SocketPair pair;
  pair.close_theirs();
  const auto sent = write_ipc_frame(pair.ours, Opcode::Frame, json::object());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");
}

// A peer that keeps each byte coming just inside any per-read time-out, or reads nothing
// while a frame is written, still cannot hold the link past one frame's time-out.
TEST(IpcFrames, AWholeFrameHasOneDeadline) {
  using namespace std::chrono_literals;
  const std::string timed_out = "Resource temporarily unavailable (os error 11)";
  {
    SocketPair pair(300ms);
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      for (char byte : test::frame_bytes(1, R"({"evt":"READY","data":{}})")) {
        if (stop || ::send(pair.theirs, &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto frame = read_ipc_frame(pair.ours);
    stop = true;
    dripper.join();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), timed_out);
  }
  {
    SocketPair pair(300ms);  // the peer never reads: the socket's buffers fill
    const auto sent = write_ipc_frame(pair.ours, Opcode::Frame, std::string(kMaxFrameBody - 2, 'a'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), timed_out);
  }
}

TEST(IpcSockets, ProbeSeesAnyOfTheTenNamesWithoutOpeningThem) {
  test::TempDir folder{"orvex-discord"};
  EXPECT_FALSE(probe_discord_pipes(folder.path));
  std::ofstream(discord_pipe_path(folder.path, 9)) << "";
  EXPECT_TRUE(probe_discord_pipes(folder.path));
}

TEST(IpcSockets, ConnectsToTheFirstListenerOfThisUserWithReadTimeOut) {
  test::TempDir folder{"orvex-discord"};
  auto options = test::link_options(folder.path);
  ConnectOptions connect{folder.path, std::chrono::milliseconds(200), options.peer_uid};
  std::ofstream(discord_pipe_path(folder.path, 0)) << "";  // a name that is no listener
  test::FakeDiscord silent(folder.path, 3, [](const test::PeerFrame&) { return std::vector<test::PeerReply>{}; });
  auto pipe = open_discord_pipe(connect);
  ASSERT_TRUE(pipe) << pipe.error();
  ASSERT_TRUE(write_ipc_frame(*pipe, Opcode::Handshake, {{"v", 1}}));
  // The peer never answers: the read gives up after the time-out.
  const auto reply = read_ipc_frame(*pipe);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(silent.wait_until([](const auto& frames) { return frames.size() == 1; }));

  connect.expected_uid = options.peer_uid + 1;  // a listener of another user is never used
  const auto refused = open_discord_pipe(connect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Discord Desktop is not running locally");
}

// A listener that never accepts, its backlog full, is given up on after the connect's
// time-out and the next names are tried.
TEST(IpcSockets, AListenerWithAFullBacklogDoesNotHoldTheConnect) {
  using namespace std::chrono_literals;
  test::TempDir folder{"orvex-discord"};
  const auto path = discord_pipe_path(folder.path, 0);
  runtime::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  ASSERT_EQ(::bind(listener.get(), generic, sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<runtime::UniqueFd> queued;
  while (queued.size() < 64) {
    runtime::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), generic, sizeof(address)) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EAGAIN) << "the backlog did not fill";

  ConnectOptions connect{folder.path, 500ms, ::getuid(), 200ms};
  auto opened = std::async(std::launch::async, [&] { return open_discord_pipe(connect); });
  const bool answered = opened.wait_for(60s) == std::future_status::ready;
  if (!answered) listener.reset();  // frees the waiting connect, so the test can end
  ASSERT_TRUE(answered) << "the connect waited on the full backlog";
  const auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Discord Desktop is not running locally");
}

}  // namespace
}  // namespace orvex::discord
