// See held_port.hpp.
#include "signin/held_port.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "signin/pages.hpp"

namespace orvex::signin {

namespace {

using namespace std::chrono_literals;

// How often a serving thread looks whether it is to stop.
constexpr auto kStopCheck = 100ms;

// Keeps a listener answering on a detached thread and lets a later caller take it back. hold_until
// puts the shared Held into the registry and starts the thread; take_held removes the entry, sets
// stop and waits for done before it moves the listener out. So the listener has one user at a
// time: the thread until done is set, the taker afterwards.
struct Held {
  Listener listener;
  std::atomic<bool> stop{false};
  std::promise<void> done;  // set once the thread no longer touches the listener
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint16_t, std::shared_ptr<Held>> held;
};

// Never destroyed: serving threads may outlive static destruction at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void serve_cancel_page(const std::shared_ptr<Held>& held, SteadyTime deadline, std::chrono::milliseconds request_timeout) {
  RequestReader reader(held->listener, request_timeout);
  while (!held->stop && std::chrono::steady_clock::now() < deadline) {
    // Waits at most kStopCheck per turn, so an idle thread sees stop within about 100 ms and a
    // take-over is not kept waiting.
    auto ready = reader.next(std::min(deadline, std::chrono::steady_clock::now() + kStopCheck));
    if (!ready) break;  // a lasting accept failure
    if (!*ready) continue;
    auto& [connection, request] = **ready;
    if (!request) {
      if (request.error() == RequestError::TimedOut) write_http_response(connection, "408 Request Timeout", "text/plain", "Request Timeout");
      else write_http_response(connection, "400 Bad Request", "text/plain", "Bad Request");
      continue;
    }
    write_http_response(connection, "200 OK", "text/html; charset=utf-8", build_cancel_page());
  }
}

}  // namespace

void hold_until(Listener listener, SteadyTime deadline, std::chrono::milliseconds request_timeout) {
  auto held = std::make_shared<Held>();
  held->listener = std::move(listener);
  const auto port = held->listener.port;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.held[port] = held;
  }
  std::thread([held, port, deadline, request_timeout] {
    serve_cancel_page(held, deadline, request_timeout);
    held->done.set_value();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Erases the entry only if it is still this one: after a take-over the port may already hold a
    // newer Held, which must stay.
    if (auto it = r.held.find(port); it != r.held.end() && it->second == held) r.held.erase(it);
  }).detach();
}

std::optional<Listener> take_held(std::uint16_t port) {
  std::shared_ptr<Held> held;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.held.find(port);
    if (it == r.held.end()) return std::nullopt;
    held = std::move(it->second);
    // Removed under the lock, so one caller alone gets this Held. A second get_future on the same
    // promise would throw.
    r.held.erase(it);
  }
  held->stop = true;
  held->done.get_future().wait();
  if (!held->listener.socket.is_open()) return std::nullopt;
  return std::move(held->listener);
}

}  // namespace orvex::signin
