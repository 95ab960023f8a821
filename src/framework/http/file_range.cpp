#include "framework/http/file_range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "runtime/assets.hpp"
#include "framework/range_header.hpp"
#include "framework/local_files.hpp"
#include "framework/http/message.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"

namespace orvex::framework::http {

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr const char* kStreamKey = "orvex-file-stream";

// A file answer on its way out, one chunk at a time: bytes [next, end) are still to be
// appended. It lives in the message's data, so it goes away exactly once: when the
// message finishes, its connection drops, or at the latest with the message itself.
struct FileStream {
  SoupServerMessage* msg = nullptr;  // the owner, not referenced
  int fd = -1;
  std::uint64_t next = 0, end = 0;
  bool done = false;  // the body is complete; nothing more to append
};

void destroy_stream(gpointer data) {
  auto* stream = static_cast<FileStream*>(data);
  g_signal_handlers_disconnect_by_data(stream->msg, stream);
  close(stream->fd);
  delete stream;
}

void release_stream(SoupServerMessage* msg, gpointer) { g_object_set_data(G_OBJECT(msg), kStreamKey, nullptr); }


// Reads `count` bytes at `offset`; fewer only when the file ends early or cannot be read.
std::size_t read_at(int fd, std::uint64_t offset, char* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = pread(fd, into + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The file shrank (or failed) under an answer whose length is already announced. The
// body is completed where it stands and the answer marked "Connection: close": libsoup
// then finishes the message and, as it is not keep-alive, closes the connection. The
// client sees the stream end before Content-Length bytes (curl: "transfer closed with n
// bytes remaining") instead of waiting for bytes that never come, and nothing else can
// follow on that connection to be taken for the rest of this body. The header itself
// usually goes nowhere (it is read by libsoup after the headers were written).
void cut_short(FileStream& stream) {
  log::warn(log::target::http_host, "asset: reading stopped at byte {} of {} (file shrunk or unreadable); closing",
            stream.next, stream.end);
  soup_message_headers_replace(soup_server_message_get_response_headers(stream.msg), "Connection", "close");
  soup_message_body_complete(soup_server_message_get_response_body(stream.msg));
  stream.done = true;
}

// Appends the next chunk of the file, completing the body after the last one. Only one
// chunk is held at a time: the next is read once libsoup has written this one.
void append_next(FileStream& stream) {
  if (stream.done) return;
  auto* body = soup_server_message_get_response_body(stream.msg);
  auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, stream.end - stream.next));
  auto* buffer = static_cast<char*>(g_malloc(count));
  auto got = read_at(stream.fd, stream.next, buffer, count);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), got);  // frees it when 0
  stream.next += got;
  if (got < count) return cut_short(stream);
  if (stream.next == stream.end) {
    soup_message_body_complete(body);
    stream.done = true;
  }
}

// The chunk before is on the wire: the next one goes in right away, from this signal,
// so libsoup never finds the body empty and never pauses the message (no unpause needed).
void on_wrote_chunk(SoupServerMessage*, gpointer data) { append_next(*static_cast<FileStream*>(data)); }

// Sends bytes [first, end) of the open file (taken) as the body, whose length is set.
void stream_file(SoupServerMessage* msg, int fd, std::uint64_t first, std::uint64_t end) {
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(end - first));
  auto* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);  // written chunks are dropped
  if (first == end || soup_server_message_get_method(msg) == SOUP_METHOD_HEAD) {
    close(fd);  // nothing to send (HEAD: the length alone)
    soup_message_body_complete(body);
    return;
  }
  auto* stream = new FileStream{msg, fd, first, end};
  g_object_set_data_full(G_OBJECT(msg), kStreamKey, stream, destroy_stream);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream);
  g_signal_connect(msg, "finished", G_CALLBACK(release_stream), stream);
  g_signal_connect(msg, "disconnected", G_CALLBACK(release_stream), stream);
  append_next(*stream);
}

// Sets the status and range headers and sends the slice; takes the file.
void answer_slice(SoupServerMessage* msg, OpenFile file, const RangeRequest& range) {
  auto* headers = soup_server_message_get_response_headers(msg);
  if (std::holds_alternative<Unsatisfiable>(range)) {
    close(file.fd);
    respond_text(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "range not satisfiable");
    soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", file.size).c_str());
    return;
  }
  if (const auto* slice = std::get_if<ByteRange>(&range)) {
    auto content_range = fmt::format("bytes {}-{}/{}", slice->first, slice->last, file.size);
    soup_message_headers_replace(headers, "Content-Range", content_range.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    return stream_file(msg, file.fd, slice->first, slice->last + 1);
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  stream_file(msg, file.fd, 0, file.size);
}

}  // namespace

void send_file_body(SoupServerMessage* msg, int fd, std::uint64_t size) {
  stream_file(msg, fd, 0, size);
}

void serve_file(SoupServerMessage* msg, std::string_view encoded_path) {
  auto path = percent_decode(encoded_path);
  if (!path || !path->starts_with('/')) return not_found(msg);
  auto file = open_regular_file(*path);
  if (!file) return not_found(msg);
  answer_slice(msg, *file, parse_range(request_header(msg, "Range"), file->size));
  // The range is answered: libsoup must not cut the answer again (it would copy the
  // whole file for a multipart answer, were the body ever accumulated).
  soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Range");

  auto* headers = soup_server_message_get_response_headers(msg);
  if (soup_server_message_get_status(msg) != SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE) {
    std::string mime(runtime::mime_for_path(*path));
    soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  }
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Cross-Origin-Resource-Policy", "same-origin");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // A document opened from here gets no script and no origin of ours.
  soup_message_headers_replace(headers, "Content-Security-Policy", "sandbox");
}

}  // namespace orvex::framework::http
