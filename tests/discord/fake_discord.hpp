#pragma once
// A scripted Discord client for tests: listens on "discord-ipc-N" in a folder, accepts
// one connection at a time on its own thread, records every frame it receives and
// answers each with what the script says (frames, raw bytes, nothing, or a hang-up).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

namespace orvex::test {

struct PeerFrame {
  std::uint32_t opcode = 0;
  nlohmann::json body;
  std::string cmd() const { return body.is_object() && body.contains("cmd") ? body["cmd"].get<std::string>() : ""; }
};

struct PeerReply {
  enum class Kind { Frame, Raw, HangUp } kind = Kind::Frame;
  std::uint32_t opcode = 1;
  nlohmann::json body;
  std::string raw;  // Kind::Raw: written as is

  static PeerReply frame(std::uint32_t opcode, nlohmann::json body) { return {Kind::Frame, opcode, std::move(body), {}}; }
  static PeerReply bytes(std::string raw) { return {Kind::Raw, 0, nullptr, std::move(raw)}; }
  static PeerReply hang_up() { return {Kind::HangUp, 0, nullptr, {}}; }
};

// The answers to one received frame, in order; none: the peer stays silent.
using PeerScript = std::function<std::vector<PeerReply>(const PeerFrame&)>;

// A well-behaved client: READY with `user`, authentication accepted, `relationships` as
// the friends list, activities acknowledged.
PeerScript discord_client_script(nlohmann::json user, nlohmann::json relationships);

// 8-byte header (little-endian opcode and length) followed by the body text.
std::string frame_bytes(std::uint32_t opcode, std::string_view body);

class FakeDiscord {
 public:
  FakeDiscord(std::filesystem::path folder, int index, PeerScript script);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  void set_script(PeerScript script);
  std::vector<PeerFrame> received() const;
  int connections() const;
  // Waits (bounded) until `pred(received())` holds.
  bool wait_until(const std::function<bool(const std::vector<PeerFrame>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Drops the current connection, if any; the peer keeps listening.
  void hang_up();

 private:
  void serve();
  void serve_connection(int fd);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  PeerScript script_;
  std::vector<PeerFrame> received_;
  int connections_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_up_{false};
  std::thread thread_;
};

}  // namespace orvex::test
