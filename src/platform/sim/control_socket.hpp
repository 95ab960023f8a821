#pragma once
// The control socket: a Unix stream socket, mode 0600, taking newline-delimited JSON
// messages (platform/sim/control.hpp) and answering each with one line. It serves every
// connection from one thread of its own; only peers running as this user are served.
// When the process has no descriptor left, accepting pauses briefly (the connection waits
// in the listen queue) and resumes by itself.
//
// Path: ORVEX_SIM_SOCKET with "{pid}" replaced by the process id, else
// $XDG_RUNTIME_DIR/orvex/orvex-sim-{pid}.sock, else ~/.cache/orvex/orvex-sim-{pid}.sock.
// Missing parent folders are created 0700. At start, the sockets of the same template left
// by runs whose process no longer runs are removed.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvex::platform::sim {

// The path from the environment, for this process (empty when neither a template,
// XDG_RUNTIME_DIR nor HOME is set).
std::filesystem::path control_socket_path_from_env();
// The same for another process (what orvex-simctl --pid connects to).
std::filesystem::path control_socket_path_for(std::uint32_t pid);

struct ControlServerState;

class ControlServer {
 public:
  // Binds `path` (replacing a stale socket there, never another kind of file) and starts
  // the serving thread.
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(const std::filesystem::path& path);
  ~ControlServer();  // stops the thread and removes the socket file
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  ControlServer(std::filesystem::path path, std::shared_ptr<ControlServerState> state);

  std::filesystem::path path_;
  std::shared_ptr<ControlServerState> state_;
};

// The process's control socket, started on the first call and kept for the process's
// life: its path, or why it could not start.
std::expected<std::string, std::string> start_control_socket();
// At exit (which skips destructors): removes the socket file of start_control_socket.
void remove_control_socket_file();

}  // namespace orvex::platform::sim
