// Runs a helper program with posix_spawn and pumps its three pipes with poll() on the
// calling thread. SIGPIPE is blocked on this thread while standard input is fed (a
// program that exits without reading must not end us) and any pending one is consumed.
#include "runtime/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

extern char** environ;

namespace orvex::runtime {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string os_error(std::string_view what, int code) { return fmt::format("{}: {}", what, os_error_text(code)); }

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child: its own session (no terminal), default signal handling and an empty mask.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(argv[0], rc));
  return pid;
}

// Reads what is there; closes the end at end of stream or on an error.
void drain(short revents, Fd& fd, std::string& text) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  std::array<char, 65536> buffer{};
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd.reset();
}

void feed(short revents, Fd& fd, std::string_view input, std::size_t& written) {
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
  const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
  if (n > 0) written += static_cast<std::size_t>(n);
  if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) fd.reset();
}

// Feeds standard input and drains both outputs until they close; false at the deadline.
bool pump(Fd& in, Fd& out, Fd& err, std::string_view input, ProcessResult& result, SteadyClock::time_point deadline) {
  std::size_t written = 0;
  if (input.empty()) in.reset();
  while (out.get() >= 0 || err.get() >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 3> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (in.get() >= 0) feed(fds[2].revents, in, input, written);
    drain(fds[0].revents, out, result.out);
    drain(fds[1].revents, err, result.err);
  }
  return true;
}

// Blocks SIGPIPE on this thread for its lifetime; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{}, previous_{};
};

// The programs running now, each with whether exit has killed it. A pid stays listed until
// its run has taken it off, before it is reaped: until then it cannot name another
// process, so the exit's kill under the lock never meets a stranger.
struct Running {
  std::mutex mutex;
  std::map<pid_t, bool> killed;
  bool ended = false;
};

Running& running() {
  // Leaked on purpose: runs on other threads may outlive the statics at exit.
  static auto* all = new Running();
  return *all;
}

}  // namespace

void end_helper_programs() {
  auto& all = running();
  std::lock_guard lock(all.mutex);
  all.ended = true;
  for (auto& [pid, killed] : all.killed) {
    ::kill(-pid, SIGKILL);
    killed = true;
  }
}

bool helper_programs_ended() {
  auto& all = running();
  std::lock_guard lock(all.mutex);
  return all.ended;
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::string_view stdin_text,
                                                      std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program given"));
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) return std::unexpected(!in ? in.error() : !out ? out.error() : err.error());
  SigpipeBlock sigpipe;
  auto& all = running();
  std::unique_lock listing(all.mutex);
  // Started and listed in one step, so exit either sees the program or stops its start.
  if (all.ended) return std::unexpected(std::string(kHelpersEndedText));
  auto pid = spawn(argv, in->read.get(), out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  all.killed.emplace(*pid, false);
  listing.unlock();
  in->read.reset();
  out->write.reset();
  err->write.reset();
  ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  result.timed_out = !pump(in->write, out->read, err->read, stdin_text, result, SteadyClock::now() + timeout);
  // The program leads its own process group: whatever it started goes with it.
  if (result.timed_out) ::kill(-*pid, SIGKILL);
  {
    std::lock_guard lock(all.mutex);
    result.ended_at_exit = all.killed[*pid];
    all.killed.erase(*pid);
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !result.timed_out && !result.ended_at_exit) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace orvex::runtime
