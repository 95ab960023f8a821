// Client of the desktop host's test hook: one connection per script, a line each way.
#include "test_hook_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace orvex::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// How long one script's answer may take, and how long a wait for a page state may last (from
// the program's start: its hook may not be listening yet). At a load average of 40 on two
// cores a page's boot alone can take 20 s; beside three other suites on eight cores a start
// went past 60 s before the hook listened. A script may wait on the page itself (a video
// loading took over 45 s beside other suites on two busy cores).
constexpr auto kAnswerLimit = 150s;
constexpr auto kWaitLimit = 120s;
}  // namespace

Json run_script(const fs::path& socket_path, const std::string& script, const std::string& window) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {{"error", "no hook"}};
  }
  const auto line = Json({{"window", window}, {"script", script}}).dump() + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // The host answers every script, with its result or an error; on a loaded machine WebKit's
  // web process may take many seconds to run one, so the bound only guards against a hung host.
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = Json::parse(answer, nullptr, false);
  return parsed.is_discarded() ? Json{{"error", "no answer"}} : parsed;
}

Json wait_script(const fs::path& socket_path, const std::string& script, const Json& want, const std::string& window) {
  Json last;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    last = run_script(socket_path, script, window);
    if (last.contains("ok") && last["ok"] == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

std::map<std::string, std::string> gtk_host_env(std::map<std::string, std::string> display_env, const fs::path& dir,
                                                const fs::path& hook) {
  display_env["ORVEX_HOST"] = "gtk";
  display_env["ORVEX_GTK_TEST_SOCKET"] = hook.string();
  display_env["XDG_DATA_HOME"] = (dir / "data").string();
  return display_env;
}

}  // namespace orvex::test
