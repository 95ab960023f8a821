// orvex-simctl: sends control messages to a running program's virtual desktop.
//
//   orvex-simctl (--pid PID | --socket PATH) OP [KEY=VALUE ...]
//   orvex-simctl (--pid PID | --socket PATH) '{"op": ...}'
//
// A VALUE that reads as JSON is sent as such (numbers, lists, true), any other as a text:
//   orvex-simctl --pid 4321 front window="Counter-Strike 2"
//   orvex-simctl --pid 4321 key_chord 'keys=["Alt","F10"]'
//   orvex-simctl --pid 4321 inject_failure call=CreateTexture2D code=0x887A0005 times=1
// Prints the answer line; exits 0 when it says ok, 1 when not, 2 when nothing was sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/control_socket.hpp"

namespace {

using nlohmann::json;

int usage() {
  std::fprintf(stderr,
               "usage: orvex-simctl (--pid PID | --socket PATH) OP [KEY=VALUE ...]\n"
               "       orvex-simctl (--pid PID | --socket PATH) '<json message>'\n");
  return 2;
}

std::optional<json> message_from(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  if (words.front().starts_with("{")) {
    auto parsed = json::parse(words.front(), nullptr, false);
    if (parsed.is_discarded() || words.size() != 1) return std::nullopt;
    return parsed;
  }
  json message{{"op", words.front()}};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    const auto text = words[i].substr(eq + 1);
    auto value = json::parse(text, nullptr, false);
    message[words[i].substr(0, eq)] = value.is_discarded() ? json(text) : value;
  }
  return message;
}

// Sends one line and reads one line back.
std::optional<std::string> send_line(const std::string& path, const std::string& line) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[65536];
    ssize_t got = 0;
    while (answer.find('\n') == std::string::npos && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (answer.find('\n') == std::string::npos) return std::nullopt;
  return answer.substr(0, answer.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--pid" || arg == "--socket") && i + 1 < argc) {
      const std::string value = argv[++i];
      socket = arg == "--socket" ? value
                                 : orvex::platform::sim::control_socket_path_for(
                                       static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10)))
                                       .string();
    } else {
      words.push_back(arg);
    }
  }
  auto message = message_from(words);
  if (socket.empty() || !message) return usage();
  auto answer = send_line(socket, message->dump() + "\n");
  if (!answer) {
    std::fprintf(stderr, "orvex-simctl: no answer from %s: %s\n", socket.c_str(), std::strerror(errno));
    return 2;
  }
  std::printf("%s\n", answer->c_str());
  auto parsed = json::parse(*answer, nullptr, false);
  return !parsed.is_discarded() && parsed.value("ok", false) ? 0 : 1;
}
