// Sign-in test helpers: plain sockets, /proc scans and curl through the test runner.
#include "signin/signin_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvex::test {
namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The limit covers the whole read, not each chunk. End of stream, a receive error and the deadline
// all end in returning whatever has arrived so far, so a caller cannot tell them apart.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again even when the peer stays
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// The command lines of this process's curl children that address `address`, NULs shown as
// spaces: the test's own curl calls to other servers may be open too (or not yet reaped) on a
// loaded machine.
std::vector<std::string> curl_children(const std::string& address) {
  std::vector<std::string> out;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, ppid;
    // The first four fields of a stat file are the pid, the name in parentheses, the state and the
    // parent's pid. Entries of /proc that are not processes, and processes that exit during the
    // scan, fail the extraction and are skipped.
    if (!(stat >> pid >> name >> state >> ppid) || ppid != parent || name != "(curl)") continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string line(std::istreambuf_iterator<char>(file), {});
    for (auto& c : line)
      if (c == '\0') c = ' ';
    if (line.find(address) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace

int connect_idle(std::uint16_t port) { return connect_loopback(port); }

std::string page_target(const std::string& page) {
  std::ifstream file(page);
  const std::string text(std::istreambuf_iterator<char>(file), {});
  const std::string marker = "content=\"0;url=";
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // The closing quote is searched for before entities are decoded, so a quote written as &quot;
  // stays part of the address.
  std::string target = text.substr(start, text.find('"', start) - start);
  // &amp; comes last so that nothing is decoded twice: "&amp;lt;" becomes "&lt;" and not "<".
  // Searching on from pos + 1 does the same within one entity, so "&amp;amp;" becomes "&amp;".
  for (const auto& [entity, c] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"},
                                  {"&gt;", ">"}, {"&amp;", "&"}})
    for (auto pos = target.find(entity); pos != std::string::npos; pos = target.find(entity, pos + 1))
      target.replace(pos, entity.size(), c);
  return target;
}

std::string url_param(const std::string& url, const std::string& name) {
  // Plain, or inside an encoded parameter ("name%3Dvalue").
  for (const std::string& marker : {name + "=", name + "%3D"}) {
    const auto at = url.find(marker);
    if (at == std::string::npos) continue;
    const auto start = at + marker.size();
    // The value ends at the first '&', '#' or '%', which also covers the "%26" after an encoded
    // parameter. A search that finds nothing gives npos, the largest value, so min picks the other
    // one, or the rest of the address when neither is found.
    return url.substr(start, std::min(url.find_first_of("&#", start), url.find('%', start)) - start);
  }
  return {};
}

std::uint16_t url_port(const std::string& url) {
  for (const std::string marker : {"127.0.0.1%3A", "127.0.0.1:"})
    if (const auto at = url.find(marker); at != std::string::npos)
      return static_cast<std::uint16_t>(std::stoi(url.substr(at + marker.size())));
  return 0;
}

HttpReply curl(std::uint16_t port, const std::string& target, std::vector<std::string> args) {
  // The -w format puts a newline and the status after the body. Splitting at the last newline
  // therefore keeps newlines inside the body: "a\nb\n200" gives the body "a\nb" and status 200.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto ran = run_command(argv);
  HttpReply reply;
  if (!ran) return reply;
  // A curl ended by a signal has no exit code and is reported as -1, like one that could not be
  // started.
  reply.curl_exit = ran->exit_code.value_or(-1);
  const auto newline = ran->out.rfind('\n');
  if (newline == std::string::npos) return reply;
  reply.status = std::atoi(ran->out.c_str() + newline + 1);
  reply.body = ran->out.substr(0, newline);
  return reply;
}

std::string raw_exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  for (const auto& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    // The pause makes it likely that the server receives the pieces in separate reads. Should it
    // close early, MSG_NOSIGNAL turns the later sends into errors instead of a SIGPIPE that would
    // end the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  auto answer = read_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  return answer;
}

// The acceptor may call answer() from its own thread as soon as it is constructed, so it has to be
// initialised after every member that answer() uses.
CannedServer::CannedServer(std::string status, std::string body)
    : status_(std::move(status)), body_(std::move(body)), acceptor_([this](int fd) { answer(fd); }) {}

std::vector<std::string> CannedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> CannedServer::curl_command_lines() const {
  std::lock_guard lock(mutex_);
  return command_lines_;
}

// Runs on the acceptor's thread. A request that could not be read is not recorded, but the command
// lines are still collected and the response is still written.
void CannedServer::answer(int fd) {
  signin::Socket connection(fd);
  auto request = signin::read_http_request(connection, std::chrono::seconds(5));
  {
    // The client is still waiting for its answer: its command line is there to read.
    std::lock_guard lock(mutex_);
    if (request) {
      std::string text = request->method + " " + request->target + "\n";
      for (const auto& [name, value] : request->headers) text += name + ": " + value + "\n";
      requests_.push_back(text);
    }
    // The trailing slash ends the port number, so a server on port 808 does not pick up a curl
    // call to port 8080.
    const auto address = "127.0.0.1:" + std::to_string(port()) + "/";
    for (auto& line : curl_children(address)) command_lines_.push_back(std::move(line));
  }
  // The response goes out after recording and outside the lock, so a client that has its answer
  // can already find its request in requests().
  signin::write_http_response(connection, status_, "application/json", body_);
}

}  // namespace orvex::test
