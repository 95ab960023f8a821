/*
 * Starts a program on three pipes, feeds its stdin while collecting its stdout and stderr, then
 * reaps it and reports how it ended. run_command opens the pipes, spawns the child and closes the
 * child's ends in the parent, then pump moves the bytes in one poll loop under a single deadline.
 * If pump gives up, the child is killed before the wait. A pipe end of -1 means closed: poll
 * ignores it and the destructor skips it, so each close of an end must also reset it.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvex::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps the original pipe ends out of the program; the dup2 copies on 0, 1 and 2 do
    // not carry the flag. Otherwise the program would hold the write end of its own stdin and
    // never see it end.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_write() {
    if (write >= 0) close(write);
    write = -1;
  }
};

std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Inherited entries that are about to be replaced are dropped, so a name is not listed twice:
    // X=0 inherited with X=1 in `extra` leaves X=1 alone.
    if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// final null ends the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const CommandOptions& options,
                                        Pipe& in, Pipe& out, Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  auto args = argv;
  auto env = environment(options.env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  // The test ignores SIGPIPE while feeding stdin; the program gets the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, c_args[0], &actions, &attributes, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(os_error(argv[0].c_str(), rc));
  return pid;
}

void drain(const pollfd& fd, Pipe& pipe, std::string& text) {
  // A hang-up without data must also lead to a read: its result of 0 is what closes the pipe here
  // and lets pump finish.
  if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
  std::array<char, 65536> buffer{};
  ssize_t n = read(pipe.read, buffer.data(), buffer.size());
  if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    close(pipe.read);
    pipe.read = -1;
  }
}

// Feeds stdin and drains stdout and stderr until both close or the deadline passes.
bool pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, CommandResult& result, Clock::time_point deadline) {
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  // The loop ends when both outputs are closed, not when the program exits, so a descendant that
  // keeps stdout open holds it until the deadline.
  while (out.read >= 0 || err.read >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 3> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}}};
    // After an interrupted poll the revents are still zero, so the round does nothing and the time
    // left is computed anew.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      // A write may take only part of the input. With room for 65536 bytes, an input of 100000
      // leaves 34464 for later rounds.
      ssize_t n = write(in.write, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, as when the program has closed its stdin, gives up the rest of the input
      // but goes on collecting output.
      if (n < 0 || written == input.size()) in.close_write();
    }
    drain(fds[0], out, result.out);
    drain(fds[1], err, result.err);
  }
  return true;
}

void record_status(int status, CommandResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const CommandOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return std::unexpected(os_error("pipe", errno));
  if (!options.input.empty()) signal(SIGPIPE, SIG_IGN);  // a program that exits unread
  auto pid = spawn(argv, options, in, out, err);
  if (!pid) return std::unexpected(pid.error());
  close(in.read);
  in.read = -1;
  // A blocking write could stall here while the program itself waits for its full stdout to be
  // read, and neither would go on.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  // The parent has to drop its copies of the write ends, or the reads would not see end of file
  // after the program exits.
  out.close_write();
  err.close_write();

  CommandResult result;
  result.timed_out = !pump(in, out, err, options.input, result, Clock::now() + options.timeout);
  // The kill comes before the wait, which has no time limit of its own; the status then shows
  // SIGKILL and no exit code.
  if (result.timed_out) kill(*pid, SIGKILL);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  record_status(status, result);
  return result;
}

}  // namespace orvex::test
