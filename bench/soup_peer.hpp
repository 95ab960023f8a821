#pragma once
// A libsoup server as a bench's peer: what a user would stand up instead of ours, on
// 127.0.0.1 at a free port, HTTP/1.1 keep-alive, its handlers added by the caller. It runs
// its own main context on a thread of its own, so a client on the bench's thread never
// slows it; `setup` runs on that thread before the server listens, and the handlers run
// there too.
#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace orvex::bench {

class SoupPeer {
 public:
  explicit SoupPeer(std::function<void(SoupServer*)> setup) : setup_(std::move(setup)) {
    thread_ = std::thread([this] { serve(); });
    while (port_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SoupPeer() {
    g_main_loop_quit(loop_);  // wakes the server's thread
    thread_.join();
  }
  SoupPeer(const SoupPeer&) = delete;
  SoupPeer& operator=(const SoupPeer&) = delete;
  int port() const { return port_.load(); }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    SoupServer* server = soup_server_new("server-header", "peer", nullptr);
    setup_(server);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::fprintf(stderr, "peer server: %s\n", error->message);
      std::exit(1);
    }
    GSList* uris = soup_server_get_uris(server);
    int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    port_.store(port);
    g_main_loop_run(loop_);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::function<void(SoupServer*)> setup_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> port_{0};
};

// The same server in a process of its own, as a user's own server would be: a client then
// crosses from its process to the server's on each call, as it does to a program under test.
// Made before the bench starts a thread (it forks); it ends with the object.
class SoupPeerProcess {
 public:
  explicit SoupPeerProcess(std::function<void(SoupServer*)> setup) {
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ < 0) std::exit(1);
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      SoupPeer peer(std::move(setup));
      const int port = peer.port();
      (void)!::write(ready[1], &port, sizeof port);
      char byte = 0;
      (void)!::read(end[0], &byte, 1);  // until the bench closes its end
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(end[0]);
    end_ = end[1];
    const bool told = ::read(ready[0], &port_, sizeof port_) == sizeof port_;
    ::close(ready[0]);
    if (!told) {
      std::fprintf(stderr, "the peer server's process failed\n");
      std::exit(1);
    }
  }
  ~SoupPeerProcess() {
    ::close(end_);
    ::waitpid(pid_, nullptr, 0);
  }
  SoupPeerProcess(const SoupPeerProcess&) = delete;
  SoupPeerProcess& operator=(const SoupPeerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int end_ = -1;
  int port_ = 0;
};

}  // namespace orvex::bench
