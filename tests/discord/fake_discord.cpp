// The scripted Discord client: a Unix socket listener on a thread of its own, polling
// so it notices a stop or hang-up request within a few milliseconds.
#include "discord/fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace orvex::test {
namespace {

using nlohmann::json;

// Returns false only once a flag is set. Each poll lasts at most 20 ms, which bounds how late a
// request is noticed. A peer that closed also counts as readable, and the read that follows then
// reports the end.
bool wait_readable(int fd, const std::atomic<bool>& stop, const std::atomic<bool>& hang_up) {
  while (!stop && !hang_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// A stream may deliver a frame in pieces, so it reads on until the size is reached. False means
// that the peer closed or failed, even halfway through.
bool read_all(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte of 0xff would otherwise
  // widen to 0xffffffff and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

std::string frame_bytes(std::uint32_t opcode, std::string_view body) {
  std::string out(8, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  // Opcode 1 with the 7-byte body {"a":1} gives 01 00 00 00 07 00 00 00 and then the body, 15
  // bytes in all.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return out + std::string(body);
}

PeerScript discord_client_script(json user, json relationships) {
  // Captured by value, since the script runs later on the peer's thread.
  return [user, relationships](const PeerFrame& frame) -> std::vector<PeerReply> {
    if (frame.opcode == 0)
      return {PeerReply::frame(1, {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}, {"user", user}}}})};
    const auto cmd = frame.cmd();
    if (cmd == "AUTHENTICATE") return {PeerReply::frame(1, {{"cmd", cmd}, {"evt", nullptr}, {"data", json::object()}})};
    if (cmd == "GET_RELATIONSHIPS")
      return {PeerReply::frame(1, {{"cmd", cmd}, {"data", {{"relationships", relationships}}}})};
    return {PeerReply::frame(1, {{"cmd", cmd}, {"evt", nullptr}, {"data", nullptr}})};
  };
}

FakeDiscord::FakeDiscord(std::filesystem::path folder, int index, PeerScript script)
    : path_(folder / ("discord-ipc-" + std::to_string(index))), script_(std::move(script)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  // A socket file left at this path would make bind fail.
  std::filesystem::remove(path_);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listen_fd_, 4);
  // Started last, when the socket is listening and the script is set. A client can connect as soon
  // as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() {
  stop_ = true;
  // The thread must be gone before the descriptor it polls is closed.
  thread_.join();
  ::close(listen_fd_);
  std::filesystem::remove(path_);
}

void FakeDiscord::set_script(PeerScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<PeerFrame> FakeDiscord::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int FakeDiscord::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeDiscord::wait_until(const std::function<bool(const std::vector<PeerFrame>&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must use its argument and not call received() or
  // connections().
  return changed_.wait_for(lock, limit, [&] { return pred(received_); });
}

void FakeDiscord::hang_up() { hang_up_ = true; }

void FakeDiscord::serve() {
  const std::atomic<bool> never{false};
  while (!stop_) {
    if (!wait_readable(listen_fd_, stop_, never)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    // Forgets a hang-up asked for while nobody was connected, so that it does not drop this new
    // connection.
    hang_up_ = false;
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeDiscord::serve_connection(int fd) {
  for (;;) {
    if (!wait_readable(fd, stop_, hang_up_)) return;
    char header[8];
    if (!read_all(fd, header, sizeof(header))) return;
    std::string body(le32(header + 4), '\0');
    if (!read_all(fd, body.data(), body.size())) return;
    // With exceptions off, a malformed body is recorded as a discarded value instead of throwing
    // on this thread.
    PeerFrame frame{le32(header), json::parse(body, nullptr, false)};
    PeerScript script;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(frame);
      // Copied so that it runs without the lock and may itself call set_script() or received().
      // The frame is recorded before it is answered, so a client holding the reply can count on
      // finding it there.
      script = script_;
    }
    changed_.notify_all();
    for (const auto& reply : script(frame)) {
      // Replies listed after a hang-up are not sent; serve() closes the socket on return.
      if (reply.kind == PeerReply::Kind::HangUp) return;
      write_all(fd, reply.kind == PeerReply::Kind::Raw ? reply.raw : frame_bytes(reply.opcode, reply.body.dump()));
    }
  }
}

}  // namespace orvex::test
