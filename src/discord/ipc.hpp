#pragma once
// The Discord client's local IPC link: the sockets "discord-ipc-0".."discord-ipc-9" in
// the user's runtime folder (where the client listens on Linux, in place of the named
// pipes "\\.\pipe\discord-ipc-N"), and the frames spoken over them: a little-endian
// opcode and length, then a JSON body.
//
// A connection is used by one thread at a time (the presence worker). Sends never raise
// SIGPIPE, a connect gives up after its own time-out and a whole frame, read or written,
// after the connection's time-out, so a peer that stops answering, answers a byte at a
// time or never accepts cannot hold the caller. Only a listener running as this user, in
// a folder that no other user can swap the socket in, is connected to.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/unique_fd.hpp"

namespace orvex::discord {

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2 };

inline constexpr std::uint32_t kMaxFrameBody = 4 * 1024 * 1024;
inline constexpr int kPipeCount = 10;

// Where the sockets are: XDG_RUNTIME_DIR, else TMPDIR, TMP, TEMP, else /tmp.
std::filesystem::path discord_socket_folder();
std::filesystem::path discord_pipe_path(const std::filesystem::path& folder, int index);

// True as soon as one of the ten names exists; nothing is opened.
bool probe_discord_pipes(const std::filesystem::path& folder);

inline constexpr std::chrono::milliseconds kFrameTimeout{3000};

class IpcConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  IpcConnection() = default;
  // `frame_timeout`: the longest a whole frame may take to read or to write.
  explicit IpcConnection(int fd, std::chrono::milliseconds frame_timeout = kFrameTimeout)
      : fd_(fd), frame_timeout_(frame_timeout) {}

  bool is_open() const { return fd_.is_open(); }
  void close() { fd_.reset(); }
  std::chrono::milliseconds frame_timeout() const { return frame_timeout_; }

  // Errors: the system's text with " (os error N)" ("Resource temporarily unavailable (os
  // error 11)" at the deadline), or "failed to write whole buffer" / "failed to fill whole
  // buffer" for a stream that accepted nothing or ended.
  std::expected<void, std::string> write_all(std::span<const std::byte> bytes, Deadline deadline);
  std::expected<void, std::string> read_exact(std::span<std::byte> bytes, Deadline deadline);

 private:
  runtime::UniqueFd fd_;
  std::chrono::milliseconds frame_timeout_ = kFrameTimeout;
};

struct ConnectOptions {
  std::filesystem::path folder;
  std::chrono::milliseconds io_timeout{3000};  // a whole frame
  uid_t expected_uid;                          // the user whose listener is trusted
  std::chrono::milliseconds connect_timeout{1000};  // each socket's connect (a listener's full backlog)
};

// Opens the first of the ten sockets that accepts a connection from a listener of the
// expected user; the error is "Discord Desktop is not running locally" when none does.
std::expected<IpcConnection, std::string> open_discord_pipe(const ConnectOptions& options);

// The 8-byte header, then the body as compact JSON with sorted keys.
std::expected<void, std::string> write_ipc_frame(IpcConnection& pipe, Opcode opcode, const nlohmann::json& value);

struct IpcFrame {
  std::uint32_t opcode = 0;
  nlohmann::json value;
};

// Refuses a body over kMaxFrameBody before reading any of it; a body that is not JSON
// fails with the reader's message. Any error leaves the stream unusable: drop it.
std::expected<IpcFrame, std::string> read_ipc_frame(IpcConnection& pipe);

}  // namespace orvex::discord
