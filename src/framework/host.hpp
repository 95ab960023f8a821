#pragma once
// What shows the windows: the desktop (gtk), a local web server (http) or a recorder
// for tests (test). The App keeps the window table and its state; a host renders it,
// carries calls and answers between pages and the App, and may refuse a request.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/window.hpp"

namespace orvex::framework {

class App;

struct EmittedEvent {
  std::string event;
  std::optional<std::string> target;  // none: every window
  std::string payload;  // JSON text, sent as written (records keep their key order)
};

// An event as the pages receive it: {"event":"<name>","payload":<payload>}.
std::string event_message(const EmittedEvent& event);

class Host {
 public:
  virtual ~Host() = default;
  virtual std::string_view name() const = 0;

  // Called once by App before any window exists, on the UI thread.
  virtual std::expected<void, std::string> attach(App& app) = 0;
  // The UI thread only. A failure leaves the window table unchanged.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual std::expected<void, std::string> apply(const std::string& label, const WindowRequest& request) = 0;
  // Lets a host fail a state query of a window (the App answers it from its table).
  virtual std::expected<void, std::string> check_query(const std::string& label) {
    (void)label;
    return {};
  }
  // Hands an event to the pages of the target window, or of every window.
  virtual void deliver(const EmittedEvent& event) = 0;
  // The App is about to stop the loop with this code.
  virtual void exiting(int code) { (void)code; }
  // The loop has stopped: lets answers already given reach their pages (bounded).
  virtual void finish(std::chrono::milliseconds limit) { (void)limit; }
};

}  // namespace orvex::framework
