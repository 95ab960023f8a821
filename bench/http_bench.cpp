// Commands per second through the http host, side by side with a trivial libsoup server a
// user's own tool could stand up instead, one cheap command ("get_clip_sound_enabled"):
//   - over the WebSocket the pages use ({"id":n,"name":...} out, {"id":n,"ok":...} back;
//     a libsoup session on this thread, --clients sockets, one call in flight each),
//   - with POST /invoke/<name>, one call at a time, from a raw HTTP/1.1 client (a blocking
//     socket on this thread: it costs each server the same few microseconds and never
//     caps the faster one), on a new connection for each call ("Connection: close") and
//     over one kept-alive connection (the client asks to keep it; where a server closes it
//     anyway, the client connects again, as any client would),
// against the real binary (started here on a desktop with no game, its http host on a free
// port) and against a libsoup server in a process of its own that answers every call with
// `true` at once (a WebSocket handler and a POST handler, HTTP/1.1 keep-alive, 127.0.0.1, as
// the host listens): each call crosses from the client's process to the server's on both
// sides. Each way runs R rounds (default 5): the two WebSocket sides one after the
// other (the order rotating), the two POST sides of a round in the same stretch of time,
// taking turns every 50 calls, so a load that comes and goes weighs on both. Each side's
// minimum and median commands per second are printed, and per way of calling the ratio
// orvex / peer taken round by round (min and median of the rounds' ratios; near 1 means
// the host adds little), with the load average and the machine's TCP sockets.
//
// --sockets=N first opens N/2 idle loopback connections (N TCP sockets, held by helper
// processes): run it in a network namespace of its own, so the sockets are
// the bench's and nobody else's, e.g.
//   unshare -n bash -c 'ip link set lo up; taskset -c 2-5 http_bench --sockets=20000'
//
// Options: --app=PATH (else $ORVEX_APP) --calls=N (default 2000) --rounds=R
//          --clients=C (default 1) --sockets=N (default 0)
// Threads: the clients on the main thread; the peer server in a child process (forked first).
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "side_by_side.hpp"
#include "soup_peer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCommand = "get_clip_sound_enabled";

// ---- the peer: a trivial libsoup server ----

std::string id_of(std::string_view text) {
  auto at = text.find("\"id\":");
  if (at == std::string_view::npos) return "0";
  at += 5;
  auto end = text.find_first_not_of("0123456789", at);
  return std::string(text.substr(at, end - at));
}

void peer_message(SoupWebsocketConnection* ws, gint type, GBytes* message, gpointer) {
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  auto answer = fmt::format("{{\"id\":{},\"ok\":true}}", id_of({data, size}));
  soup_websocket_connection_send_text(ws, answer.c_str());
}

void peer_socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws, gpointer) {
  g_object_ref(ws);
  g_signal_connect(ws, "message", G_CALLBACK(peer_message), nullptr);
  g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer) { g_object_unref(c); }),
                   nullptr);
}

void peer_invoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, "true", 4);
}

void add_peer_handlers(SoupServer* server) {
  soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, peer_socket, nullptr, nullptr);
  soup_server_add_handler(server, "/invoke", peer_invoke, nullptr, nullptr);
}

// ---- the real binary ----

class OrvexProcess {
 public:
  explicit OrvexProcess(const fs::path& app) {
    root_ = fs::temp_directory_path() / fmt::format("orvex-http-bench-{}", ::getpid());
    fs::remove_all(root_);
    auto dir = [&](const std::string& rel) {
      auto p = root_ / rel;
      fs::create_directories(p);
      fs::permissions(p, fs::perms::owner_all);
      return p.string();
    };
    // One monitor with changing content and no window: nothing arms the replay buffer.
    const nlohmann::json desktop = {
        {"monitors", {{{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}, {"primary", true},
                       {"content", "changing"}}}},
        {"adapters", {{{"vendor", "nvidia"}}}}};
    dir("");
    std::ofstream(root_ / "desktop.json") << desktop.dump();
    run_file_ = root_ / "run" / "orvex-run.json";
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "NO_COLOR=1", "HOME=" + dir("home"),
        "XDG_CONFIG_HOME=" + dir("home/.config"), "XDG_DATA_HOME=" + dir("home/.local/share"),
        "XDG_CACHE_HOME=" + dir("home/.cache"), "XDG_STATE_HOME=" + dir("home/.local/state"),
        "XDG_RUNTIME_DIR=" + dir("run"), "ORVEX_HOST=http", "ORVEX_HTTP_PORT=0",
        "ORVEX_RUN_FILE=" + run_file_.string(), "ORVEX_SIM_DESKTOP=" + (root_ / "desktop.json").string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = app.string(), flag = "--skip-update";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "orvex.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "could not start %s\n", exe.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(run_file_);
      auto run = nlohmann::json::parse(in, nullptr, false);
      if (run.is_object() && run.contains("port") && run.contains("token") && run.contains("windows")) {
        port_ = run["port"].get<int>();
        token_ = run["token"].get<std::string>();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "orvex wrote no run file\n");
    std::exit(1);
  }
  ~OrvexProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  fs::path root_, run_file_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string token_;
};

// ---- the client ----

struct Target {
  int port = 0;
  std::string token;  // empty for the peer
};

SoupMessage* new_message(const char* method, const Target& target, const std::string& path) {
  auto uri = fmt::format("http://127.0.0.1:{}{}", target.port, path);
  SoupMessage* msg = soup_message_new(method, uri.c_str());
  if (!target.token.empty())
    soup_message_headers_append(soup_message_get_request_headers(msg), "X-Orvex-Token", target.token.c_str());
  return msg;
}

// ---- the raw POST client ----

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot connect to port %d: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

bool has_header(std::string_view head, std::string_view line) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(line) != std::string::npos;
}

// One call on `fd`: the request out, the whole answer in. Whether the server keeps the
// connection for another call.
bool post_once(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "POST: cannot send: %s\n", std::strerror(errno));
    std::exit(1);
  }
  std::string in;
  char buffer[4096];
  std::size_t head_end = std::string::npos, length = 0;
  while (head_end == std::string::npos || in.size() < head_end + 4 + length) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      std::fprintf(stderr, "POST: the connection ended before the answer: %s\n", in.c_str());
      std::exit(1);
    }
    in.append(buffer, static_cast<std::size_t>(n));
    if (head_end != std::string::npos || (head_end = in.find("\r\n\r\n")) == std::string::npos) continue;
    if (!in.starts_with("HTTP/1.1 200")) {
      std::fprintf(stderr, "POST failed: %s\n", in.c_str());
      std::exit(1);
    }
    std::string head = in.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  return !has_header(in.substr(0, head_end), "\r\nconnection: close");
}

// One side's raw POST client: POST /invoke calls one at a time, on a new connection for
// each or on one kept alive (connected before the first timed call).
class PostClient {
 public:
  PostClient(const Target& target, bool keep_alive) : keep_alive_(keep_alive) {
    request_ = fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n",
        kCommand, target.port);
    if (!target.token.empty()) request_ += "X-Orvex-Token: " + target.token + "\r\n";
    if (!keep_alive) request_ += "Connection: close\r\n";
    request_ += "\r\n{}";
    port_ = target.port;
    one();
  }
  ~PostClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PostClient(const PostClient&) = delete;
  PostClient& operator=(const PostClient&) = delete;

  // Seconds taken by `calls` calls.
  double time(int calls) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) one();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void one() {
    if (fd_ < 0) fd_ = connect_to(port_);
    if (!post_once(fd_, request_) || !keep_alive_) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool keep_alive_;
  int port_ = 0;
  int fd_ = -1;
  std::string request_;
};

// Commands per second of `calls` POST /invoke calls one at a time to each of two servers,
// the two taking turns every few dozen calls (the first of each turn alternating), so that
// whatever else the machine does meanwhile weighs on both alike: {first's, second's}.
std::pair<double, double> post_rates(const Target& first, const Target& second, int calls, bool keep_alive) {
  constexpr int kTurn = 50;
  PostClient a(first, keep_alive), b(second, keep_alive);
  double a_seconds = 0, b_seconds = 0;
  for (int done = 0, turn = 0; done < calls; done += kTurn, ++turn) {
    const int n = std::min(kTurn, calls - done);
    if (turn % 2 == 0) {
      a_seconds += a.time(n);
      b_seconds += b.time(n);
    } else {
      b_seconds += b.time(n);
      a_seconds += a.time(n);
    }
  }
  return {calls / a_seconds, calls / b_seconds};
}

// ---- the machine's TCP table ----

// Holds `count` TCP sockets (count/2 idle loopback connections) for the bench's life, in
// helper processes of a few thousand connections each (a process may hold only so many
// descriptors); each ends when the bench does.
class SocketTable {
 public:
  explicit SocketTable(int count) {
    constexpr int kPairsPerHelper = 4000;
    for (int pairs = count / 2; pairs > 0; pairs -= kPairsPerHelper) start_helper(std::min(pairs, kPairsPerHelper));
  }
  ~SocketTable() {
    for (int fd : ends_) ::close(fd);  // each helper reads the end and leaves
    for (pid_t pid : helpers_) ::waitpid(pid, nullptr, 0);
  }

 private:
  void start_helper(int pairs) {
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      hold(pairs);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(end[0], &byte, 1);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(end[0]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
      std::fprintf(stderr, "a socket table helper failed\n");
      std::exit(1);
    }
    ::close(ready[0]);
    helpers_.push_back(pid);
    ends_.push_back(end[1]);
  }

  // In the helper: opens `pairs` connections to a listener of its own, then closes the listener.
  static void hold(int pairs) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::fprintf(stderr, "cannot listen for the socket table: %s\n", std::strerror(errno));
      _exit(1);
    }
    for (int i = 0; i < pairs; ++i) {
      connect_to(ntohs(address.sin_port));
      if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
        std::fprintf(stderr, "cannot accept for the socket table: %s\n", std::strerror(errno));
        _exit(1);
      }
    }
    ::close(listener);
  }

  std::vector<pid_t> helpers_;
  std::vector<int> ends_;
};

// The lines of the kernel's TCP tables (sockets of this network namespace).
long tcp_sockets() {
  long lines = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) ++lines;
    if (lines > 0) --lines;  // the heading
  }
  return lines;
}

std::string load_average() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// One client's socket: one call in flight at a time; `sent` and `answered` are shared by
// all clients of a run.
struct SocketRun {
  SoupMessage* msg = nullptr;
  SoupWebsocketConnection* ws = nullptr;
  GError* error = nullptr;
  bool connected = false;
  int next = 1;
  int* sent = nullptr;
  int* answered = nullptr;
  int limit = 0;  // calls to send in all
  bool* failed = nullptr;
};

void send_call(SocketRun& run) {
  if (*run.sent >= run.limit) return;
  ++*run.sent;
  auto text = fmt::format("{{\"id\":{},\"name\":\"{}\",\"args\":{{}}}}", run.next++, kCommand);
  soup_websocket_connection_send_text(run.ws, text.c_str());
}

void iterate_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server stopped answering\n");
      std::exit(1);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

// Commands per second of `calls` calls over `clients` fresh WebSockets, each with one call
// in flight at a time (the next sent as its answer arrives).
double socket_rate(SoupSession* session, const Target& target, int calls, int clients) {
  int sent = 0, answered = 0;
  bool failed = false;
  std::vector<SocketRun> runs(static_cast<std::size_t>(clients));
  auto origin = fmt::format("http://127.0.0.1:{}", target.port);
  for (auto& run : runs) {
    run.sent = &sent;
    run.answered = &answered;
    run.failed = &failed;
    run.msg = new_message("GET", target, "/ws?window=main");
    soup_session_websocket_connect_async(
        session, run.msg, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<SocketRun*>(data);
          r->ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &r->error);
          r->connected = true;
        },
        &run);
  }
  iterate_until([&] { return std::ranges::all_of(runs, [](const SocketRun& r) { return r.connected; }); });
  for (auto& run : runs) {
    if (!run.ws) {
      std::fprintf(stderr, "WebSocket refused: %s\n", run.error ? run.error->message : "");
      std::exit(1);
    }
    soup_websocket_connection_set_max_incoming_payload_size(run.ws, 0);
    g_signal_connect(run.ws, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
                       auto* r = static_cast<SocketRun*>(data);
                       gsize size = 0;
                       auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                       std::string_view answer(text, size);
                       if (type != SOUP_WEBSOCKET_DATA_TEXT || answer.find("\"ok\"") == std::string_view::npos) {
                         if (answer.find("\"event\"") != std::string_view::npos) return;  // events pass by
                         *r->failed = true;
                         return;
                       }
                       ++*r->answered;
                       send_call(*r);
                     }),
                     &run);
  }
  // Every socket answers once before the clock starts.
  auto burst = [&](int n) {
    sent = answered = 0;
    for (auto& run : runs) run.limit = n;
    for (auto& run : runs) send_call(run);
    iterate_until([&] { return answered >= n || failed; });
    if (failed) {
      std::fprintf(stderr, "a call over the WebSocket failed\n");
      std::exit(1);
    }
  };
  burst(clients);
  auto start = std::chrono::steady_clock::now();
  burst(calls);
  double rate = calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& run : runs) soup_websocket_connection_close(run.ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  iterate_until([&] {
    return std::ranges::all_of(
        runs, [](const SocketRun& r) { return soup_websocket_connection_get_state(r.ws) == SOUP_WEBSOCKET_STATE_CLOSED; });
  });
  for (auto& run : runs) {
    g_object_unref(run.ws);
    g_object_unref(run.msg);
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path app = std::getenv("ORVEX_APP") ? std::getenv("ORVEX_APP") : "";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--app=", 6) == 0) app = argv[i] + 6;
  if (app.empty()) {
    std::fprintf(stderr, "give the binary with --app=PATH or ORVEX_APP\n");
    return 2;
  }
  const int calls = std::max(1, orvex::bench::int_flag(argc, argv, "calls", 2000));
  const int rounds = std::max(1, orvex::bench::int_flag(argc, argv, "rounds", 5));
  const int clients = std::max(1, orvex::bench::int_flag(argc, argv, "clients", 1));
  SocketTable table(orvex::bench::int_flag(argc, argv, "sockets", 0));

  OrvexProcess orvex(app);
  orvex::bench::SoupPeerProcess peer(add_peer_handlers);
  Target ours{orvex.port(), orvex.token()}, theirs{peer.port(), ""};
  SoupSession* session =
      soup_session_new_with_options("max-conns-per-host", std::max(1, clients), "max-conns", clients + 10, nullptr);

  std::printf("http_bench: %d calls of \"%s\" per run (WebSocket: %d client(s), one call in flight each; POST: one "
              "at a time from a raw HTTP/1.1 client, a new connection each or one kept alive), %d rounds (the WebSocket "
              "sides in rotating order, the POST sides taking turns every 50 calls); WebSocket client: libsoup "
              "%d.%d.%d session; peer: a libsoup server in a process of its own answering `true` at once (WebSocket "
              "handler and POST handler on 127.0.0.1, HTTP/1.1 keep-alive); TCP sockets in this network namespace: "
              "%ld; load before: %s\n",
              calls, kCommand, clients, rounds, soup_get_major_version(), soup_get_minor_version(),
              soup_get_micro_version(), tcp_sockets(), load_average().c_str());
  std::vector<orvex::bench::Side> sides = {
      {"orvex WebSocket", [&] { return socket_rate(session, ours, calls, clients); }, {}},
      {"peer WebSocket", [&] { return socket_rate(session, theirs, calls, clients); }, {}},
  };
  orvex::bench::race(sides, rounds);
  // Each POST way runs both servers in the same stretch of time, taking turns (post_rates).
  for (bool keep_alive : {false, true}) {
    orvex::bench::Side orvex_side{keep_alive ? "orvex POST, kept" : "orvex POST, new conn", nullptr, {}};
    orvex::bench::Side peer_side{keep_alive ? "peer POST, kept" : "peer POST, new conn", nullptr, {}};
    for (int round = 0; round < rounds; ++round) {
      auto [orvex_rate, peer_rate] = post_rates(ours, theirs, calls, keep_alive);
      orvex_side.values.push_back(orvex_rate);
      peer_side.values.push_back(peer_rate);
    }
    sides.push_back(std::move(orvex_side));
    sides.push_back(std::move(peer_side));
  }
  for (const auto& side : sides)
    std::printf("  %-22s min %8.0f, median %8.0f commands/s\n", side.name.c_str(), side.min(), side.median());
  const char* ways[] = {"over the WebSocket", "POST /invoke, a new connection each", "POST /invoke, kept alive"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto ratio = orvex::bench::paired_ratio(sides[2 * i], sides[2 * i + 1]);
    std::printf("  ratio orvex / peer %-36s (paired by round): min %.2f, median %.2f\n", ways[i], ratio.min,
                ratio.median);
  }
  std::printf("  load after: %s\n", load_average().c_str());
  g_object_unref(session);
  return 0;
}
