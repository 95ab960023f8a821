// IPC frames and sockets: the wire format, malformed frames from the peer, peers that
// vanish or go silent, and which listeners are trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = IpcConnection(fds[0]);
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
  SocketPair pair;
  const std::string body = "\"" + std::string(kMaxFrameBody - 2, 'a') + "\"";
  std::thread writer([&] { pair.send(test::frame_bytes(1, body)); });
  const auto frame = read_ipc_frame(pair.ours);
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

}  // namespace
}  // namespace orvex::discord
