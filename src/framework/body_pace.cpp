/*
 * A timer on the constructing thread's default context checks a body's progress against two
 * limits: arrived() keeps pushing the stall limit back, while the deadline is fixed at
 * construction. Each check either leaves the timer running or shuts the socket down and ends it.
 * The timer holds a bare pointer to the watch, so the watch must stay at its address until stop()
 * or its destruction drops the timer.
 */
#include "framework/body_pace.hpp"

#include <algorithm>

#include "framework/callback_edge.hpp"
#include "runtime/log.hpp"

namespace orvex::framework {

BodyWatch::BodyWatch(GSocket* socket, std::uint64_t declared, BodyPace pace, std::string_view log_target)
    : socket_(socket ? G_SOCKET(g_object_ref(socket)) : nullptr),
      declared_(declared),
      stall_(pace.stall),
      log_target_(log_target) {
  if (!socket_ || stall_.count() <= 0) return;
  // A rate of zero leaves the deadline at its maximum, so only a stall can cut. With the default
  // pace, 1 MiB gets 30000 + 1048576 * 1000 / 262144 = 34000 ms.
  if (pace.min_rate > 0)
    deadline_ = last_progress_ + stall_ + std::chrono::milliseconds(declared * 1000 / pace.min_rate);
  // Looked at four times a stall time: a body is cut at most a quarter of it late.
  const auto every = std::clamp<std::chrono::milliseconds::rep>(stall_.count() / 4, 50, 1000);
  timer_.reset(g_timeout_source_new(static_cast<guint>(every)));
  g_source_set_callback(timer_.get(), on_check, this, nullptr);
  g_source_attach(timer_.get(), g_main_context_get_thread_default());
}

void BodyWatch::arrived(std::size_t bytes) {
  received_ += bytes;
  last_progress_ = std::chrono::steady_clock::now();
}

gboolean BodyWatch::on_check(gpointer data) {
  auto* self = static_cast<BodyWatch*>(data);
  return at_edge(
      self->log_target_, "a body's pace",
      [&]() -> gboolean {
        const auto now = std::chrono::steady_clock::now();
        const bool stalled = now - self->last_progress_ >= self->stall_;
        if (!stalled && now < self->deadline_) return G_SOURCE_CONTINUE;
        if (g_socket_get_available_bytes(self->socket_.get()) > 0) return G_SOURCE_CONTINUE;
        log::warn(self->log_target_, "closing a connection whose body {} after {} of {} bytes",
                  stalled ? "stalled" : "was too slow", self->received_, self->declared_);
        g_socket_shutdown(self->socket_.get(), TRUE, TRUE, nullptr);
        // The source ends by its answer; the pointer to it goes without destroying it again.
        g_source_unref(self->timer_.release());
        return G_SOURCE_REMOVE;
      },
      [&]() -> gboolean {
        // A check that threw is not repeated: the body goes on unwatched.
        g_source_unref(self->timer_.release());
        return G_SOURCE_REMOVE;
      });
}

}  // namespace orvex::framework
