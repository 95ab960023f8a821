// Unix-socket connections to the Discord client and the frame codec. A connect is bounded
// by SO_SNDTIMEO; each read and write of a frame waits in poll() for what is left of the
// frame's deadline, then moves bytes without blocking; send() with MSG_NOSIGNAL.
#include "discord/ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/env.hpp"
#include "runtime/os_error.hpp"

namespace orvex::discord {
namespace {

// A folder no other user can place a socket in: ours, or root's with the sticky bit.
bool trusted_folder(const std::filesystem::path& folder, uid_t uid) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == uid || (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0);
}

bool peer_is_user(int fd, uid_t uid) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == uid;
}

// A connect to a listener whose backlog is full waits at most `timeout` (a Unix socket's
// connect honours the send time-out).
void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A connection to a listener of the expected user on this socket, or a closed one.
IpcConnection connect_to(const std::filesystem::path& path, const ConnectOptions& options) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  IpcConnection connection(fd, options.io_timeout);
  if (fd < 0) return {};
  set_send_timeout(fd, std::max(options.connect_timeout, std::chrono::milliseconds(1)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return {};
  if (!peer_is_user(fd, options.expected_uid)) return {};
  return connection;
}

// Waits until `fd` is ready for `events` or the deadline passes; false at the deadline
// (errno EAGAIN, as a socket time-out reports it) or on a failed wait.
bool wait_ready(int fd, short events, IpcConnection::Deadline deadline) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::string json_error_text(const nlohmann::json::parse_error& e, std::string_view body) {
  std::string reason = e.what();
  if (const auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < e.byte && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", reason, line, column);
}

void put_u32(std::byte* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const std::byte* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::filesystem::path discord_socket_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
    if (auto value = runtime::env_text(name); !value.empty()) return value;
  return "/tmp";
}

std::filesystem::path discord_pipe_path(const std::filesystem::path& folder, int index) {
  return folder / fmt::format("discord-ipc-{}", index);
}

bool probe_discord_pipes(const std::filesystem::path& folder) {
  for (int i = 0; i < kPipeCount; ++i) {
    struct stat info {};
    if (::stat(discord_pipe_path(folder, i).c_str(), &info) == 0) return true;
  }
  return false;
}

std::expected<void, std::string> IpcConnection::write_all(std::span<const std::byte> bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd_.get(), POLLOUT, deadline)) return std::unexpected(runtime::os_error_text(errno));
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(runtime::os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> IpcConnection::read_exact(std::span<std::byte> bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd_.get(), POLLIN, deadline)) return std::unexpected(runtime::os_error_text(errno));
    const ssize_t n = ::recv(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(runtime::os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<IpcConnection, std::string> open_discord_pipe(const ConnectOptions& options) {
  if (trusted_folder(options.folder, options.expected_uid)) {
    for (int i = 0; i < kPipeCount; ++i) {
      auto connection = connect_to(discord_pipe_path(options.folder, i), options);
      if (connection.is_open()) return connection;
    }
  }
  return std::unexpected(std::string("Discord Desktop is not running locally"));
}

std::expected<void, std::string> write_ipc_frame(IpcConnection& pipe, Opcode opcode, const nlohmann::json& value) {
  const std::string body = value.dump();
  std::array<std::byte, 8> header{};
  put_u32(header.data(), static_cast<std::uint32_t>(opcode));
  put_u32(header.data() + 4, static_cast<std::uint32_t>(body.size()));
  const auto deadline = std::chrono::steady_clock::now() + pipe.frame_timeout();
  if (auto sent = pipe.write_all(header, deadline); !sent) return sent;
  return pipe.write_all(std::as_bytes(std::span(body)), deadline);
}

std::expected<IpcFrame, std::string> read_ipc_frame(IpcConnection& pipe) {
  // The whole frame, header and body, within the connection's time-out.
  const auto deadline = std::chrono::steady_clock::now() + pipe.frame_timeout();
  std::array<std::byte, 8> header{};
  if (auto got = pipe.read_exact(header, deadline); !got) return std::unexpected(got.error());
  const std::uint32_t opcode = get_u32(header.data());
  const std::uint32_t length = get_u32(header.data() + 4);
  if (length > kMaxFrameBody) return std::unexpected(std::string("Discord IPC frame exceeded 4 MB"));
  std::string body(length, '\0');
  if (auto got = pipe.read_exact(std::as_writable_bytes(std::span(body)), deadline); !got)
    return std::unexpected(got.error());
  try {
    return IpcFrame{opcode, nlohmann::json::parse(body)};
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(json_error_text(e, body));
  }
}

}  // namespace orvex::discord
