/*
 * Collects request bodies in memory under one shared budget, and answers refused requests without
 * waiting for their body. Bodies::collect counts the declared size and hangs a Collected on the
 * message, libsoup's signals fill it, and take hands the bytes over. refuse_unread goes another
 * way: it takes the connection from libsoup, writes a finished answer, then reads on briefly
 * before closing.
 */
#include "hosted/bodies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "framework/callback_edge.hpp"
#include "framework/gobject_ptr.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"

namespace orvex::hosted {

namespace {

constexpr std::string_view kLog = "orvex-hosted";
constexpr const char* kCollected = "orvex-collected-body";
// After a refusal the client may still be sending: its bytes are read and dropped for a
// short while, so that closing the socket with unread bytes (a reset) does not destroy
// the answer before the client read it.
constexpr auto kLinger = std::chrono::seconds(2);
// 4 MiB; whichever of this and kLinger is reached first ends the reading.
constexpr std::size_t kLingerBytes = 4u << 20;

}  // namespace

// The body of one message, released from the budget when the message goes.
struct Collected {
  // Used by the destructor, so the Bodies must outlive the messages it collects for.
  Bodies* owner;
  SoupServerMessage* msg;  // the message this is set on, so alive as long as this
  std::string body;
  std::uint64_t declared = 0;
  // Once set, later chunks are ignored and take throws.
  bool failed = false;
  std::optional<framework::BodyWatch> pace;

  // Runs with the message's end, so the budget is given back even when the body was never taken.
  ~Collected() { owner->in_flight_ -= declared; }
};

namespace {

void on_body_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* collected = static_cast<Collected*>(g_object_get_data(G_OBJECT(msg), kCollected));
  if (!collected || collected->failed) return;
  const bool threw = framework::at_edge(kLog, "request body", [&] {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    // Keeps the body within what was counted: with 100 declared and 90 held, a chunk of 20 throws
    // and marks the body failed.
    if (collected->body.size() + size > collected->declared) throw std::length_error("more bytes than declared");
    // An empty GBytes may give a null pointer, which append must not be handed.
    collected->body.append(data ? data : "", size);
    if (collected->pace) collected->pace->arrived(size);
  });
  if (threw) collected->failed = true;
}

// Stops the pace watch but leaves the Collected on the message, where take finds it.
void on_body_done(SoupServerMessage* msg, gpointer) {
  auto* collected = static_cast<Collected*>(g_object_get_data(G_OBJECT(msg), kCollected));
  if (collected && collected->pace) collected->pace->stop();
}

// ---- refusing from the head ----------------------------------------------------------------

struct Refusal {
  framework::GObjectPtr<SoupServerMessage> msg;
  std::string bytes;  // the whole answer as it goes on the wire
  framework::GObjectPtr<GIOStream> stream;
  framework::GObjectPtr<GSocket> socket;
  // Passed to the write and to each read, so the deadline can end whichever is pending.
  framework::GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  // 0 when no timer is set or it has fired, so the destructor does not remove a source that is
  // already gone.
  guint deadline = 0;
  std::size_t dropped = 0;
  // Its contents are never looked at; it lives here because an asynchronous read fills it after
  // the call has returned.
  char sink[16384];

  // The timer goes first, as it holds a plain pointer to this object.
  ~Refusal() {
    if (deadline != 0) g_source_remove(deadline);
    if (stream) g_io_stream_close(stream.get(), nullptr, nullptr);
  }
};

// The pending write or read owns the refusal and its callback ends here; the timer only borrows
// it.
void finish(Refusal* refusal) { delete refusal; }

void on_dropped(GObject* source, GAsyncResult* result, gpointer data) {
  auto* refusal = static_cast<Refusal*>(data);
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // 0 is the client's end of stream, a negative value an error or the cancel. Otherwise n is added
  // up: 256 full reads of 16384 bytes reach the limit.
  if (n <= 0 || (refusal->dropped += static_cast<std::size_t>(n)) >= kLingerBytes ||
      g_cancellable_is_cancelled(refusal->cancel.get()))
    return finish(refusal);
  g_input_stream_read_async(g_io_stream_get_input_stream(refusal->stream.get()), refusal->sink, sizeof refusal->sink,
                            G_PRIORITY_DEFAULT, refusal->cancel.get(), on_dropped, refusal);
}

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* refusal = static_cast<Refusal*>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) return finish(refusal);
  // Closes the sending side only, so the client sees the answer end while its remaining bytes can
  // still be read.
  if (refusal->socket) g_socket_shutdown(refusal->socket.get(), FALSE, TRUE, nullptr);
  g_input_stream_read_async(g_io_stream_get_input_stream(refusal->stream.get()), refusal->sink, sizeof refusal->sink,
                            G_PRIORITY_DEFAULT, refusal->cancel.get(), on_dropped, refusal);
}

// Does not delete the refusal, which a pending operation still points to: cancelling makes that
// operation finish, and its callback deletes.
gboolean on_linger_over(gpointer data) {
  auto* refusal = static_cast<Refusal*>(data);
  refusal->deadline = 0;
  g_cancellable_cancel(refusal->cancel.get());
  return G_SOURCE_REMOVE;
}

// Out of libsoup's reading: takes the connection and writes the answer.
gboolean on_refuse(gpointer data) {
  // Deletes the refusal on an early return or a throw, until release hands it to the write.
  std::unique_ptr<Refusal> refusal(static_cast<Refusal*>(data));
  framework::at_edge(kLog, "refusal", [&] {
    // Asked for while the message still has its connection, and referenced because the getter
    // gives no ownership.
    if (GSocket* socket = soup_server_message_get_socket(refusal->msg.get()))
      refusal->socket.reset(G_SOCKET(g_object_ref(socket)));
    refusal->stream.reset(soup_server_message_steal_connection(refusal->msg.get()));
    refusal->msg.reset();
    if (!refusal->stream) return;
    // Started before the write, so the two seconds cover sending the answer as well as dropping
    // input.
    refusal->deadline = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kLinger).count()), on_linger_over,
                                      refusal.get());
    auto* out = g_io_stream_get_output_stream(refusal->stream.get());
    auto* raw = refusal.release();
    g_output_stream_write_all_async(out, raw->bytes.data(), raw->bytes.size(), G_PRIORITY_DEFAULT, raw->cancel.get(),
                                    on_written, raw);
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

BodyRules BodyRules::from_environment() {
  BodyRules rules;
  const auto text = runtime::env_text("ORVEX_HOSTED_BODY_STALL_SECONDS");
  if (text.empty()) return rules;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "1.5" gives 1500 ms, "10s" is turned down. Writing !(seconds
  // > 0) also catches NaN.
  if (end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    log::warn(kLog, "ORVEX_HOSTED_BODY_STALL_SECONDS={} is no number of seconds; using {} s", text,
              rules.pace.stall.count() / 1000);
    return rules;
  }
  rules.pace.stall = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  return rules;
}

bool Bodies::collect(SoupServerMessage* msg, std::uint64_t declared) {
  // Compared by subtraction so that no sum can overflow; the first test keeps the subtraction from
  // wrapping. With a budget of 100 and 70 in flight, 30 fits and 31 does not.
  if (declared > rules_.budget || in_flight_ > rules_.budget - declared) return false;
  std::unique_ptr<Collected> collected(new Collected{this, msg});
  collected->body.reserve(static_cast<std::size_t>(declared));
  collected->declared = declared;
  collected->pace.emplace(soup_server_message_get_socket(msg), declared, rules_.pace, kLog);
  in_flight_ += declared;
  // From here the message owns the Collected and deletes it when it is finalized.
  g_object_set_data_full(G_OBJECT(msg), kCollected, collected.release(),
                         [](gpointer data) { delete static_cast<Collected*>(data); });
  // Otherwise libsoup would gather the whole body a second time.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), nullptr);
  g_signal_connect(msg, "got-body", G_CALLBACK(on_body_done), nullptr);
  return true;
}

// None means collect took no body for this message; a body that failed or came up short throws
// instead.
std::optional<std::string> Bodies::take(SoupServerMessage* msg) {
  auto* collected = static_cast<Collected*>(g_object_get_data(G_OBJECT(msg), kCollected));
  if (!collected) return std::nullopt;
  if (collected->failed || collected->body.size() != collected->declared)
    throw std::runtime_error("the request body was not collected whole");
  // Moved out, so take it once; its size stays counted in in_flight_ until the message goes.
  return std::move(collected->body);
}

void refuse_unread(SoupServerMessage* msg, HeadAnswer answer) {
  // Written out by hand because the answer bypasses libsoup.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nServer: orvex-hosted\r\nConnection: close\r\n", answer.status,
                                 soup_status_get_phrase(static_cast<guint>(answer.status)));
  answer.headers.emplace_back("Content-Type", answer.content_type);
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  auto* refusal = new Refusal{framework::GObjectPtr<SoupServerMessage>(SOUP_SERVER_MESSAGE(g_object_ref(msg))),
                              head + "\r\n" + answer.body};
  // libsoup reads no further while the message is paused; the connection is taken from it
  // once its own reading has returned.
  soup_server_message_pause(msg);
  // The reference taken above keeps the message alive until this runs.
  g_idle_add(on_refuse, refusal);
}

}  // namespace orvex::hosted
