// A plain libsoup static file server, the peer a user would stand up to hand a page the
// files of one folder: GET /<name> answers the file of that name in --root=DIR, mapped and
// sent as it is (libsoup's own example server serves a file so, and answers a range of it
// itself), GET / a blank page. It prints its port on one line, then serves until its
// standard input closes (the bench that started it ended).
// Usage: static_file_peer --root=DIR
// Threads: the server on one thread of its own (soup_peer.hpp); the main thread waits.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "soup_peer.hpp"

namespace {

std::string g_root;

const char* type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".mp4")) return "video/mp4";
  return "application/octet-stream";
}

void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  const std::string_view method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD") return soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
  const std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) {
    static constexpr std::string_view kBlank = "<!doctype html><title>bare</title>";
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    return soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, kBlank.data(), kBlank.size());
  }
  GMappedFile* file = nullptr;
  if (name.find('/') == std::string_view::npos && name != "..")
    file = g_mapped_file_new((g_root + "/" + std::string(name)).c_str(), FALSE, nullptr);
  if (!file) return soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  GBytes* bytes = g_mapped_file_get_bytes(file);
  g_mapped_file_unref(file);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg), type_of(name), nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--root=", 7) == 0) g_root = argv[i] + 7;
  if (g_root.empty()) {
    std::fprintf(stderr, "usage: static_file_peer --root=DIR\n");
    return 2;
  }
  orvex::bench::SoupPeer peer([](SoupServer* server) { soup_server_add_handler(server, nullptr, serve, nullptr, nullptr); });
  std::printf("%d\n", peer.port());
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
