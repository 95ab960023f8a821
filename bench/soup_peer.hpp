#pragma once
// A libsoup server as a bench's peer: what a user would stand up instead of ours, on
// 127.0.0.1 at a free port, HTTP/1.1 keep-alive, its handlers added by the caller. It runs
// its own main context on a thread of its own, so a client on the bench's thread never
// slows it; `setup` runs on that thread before the server listens, and the handlers run
// there too.
#include <libsoup/soup.h>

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

}  // namespace orvex::bench
