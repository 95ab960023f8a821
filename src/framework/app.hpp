#pragma once
// The application: windows by label, managed state, events to pages, the set-up hook,
// the window-event handler and the invoke handler (the command dispatcher).
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/hosted_project.hpp"
#include "runtime/assets.hpp"
#include "framework/host.hpp"
#include "framework/invoke.hpp"
#include "framework/ui_loop.hpp"
#include "framework/window.hpp"
#include "runtime/thread.hpp"

namespace orvex::runtime {
class Runtime;
}

namespace orvex::framework {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created hidden or shown at start, before set-up
  bool content_policy = true;  // pages are served with page_content_policy()
  HostedProject hosted_project;  // read once at start; the pages' policy and their {url, key}
};

struct Context {
  AppConfig config;
  runtime::AssetTable assets;
  std::vector<std::uint8_t> icon;
};

class App;

// A window by label. Cheap to copy; calls on a destroyed window answer an error.
// On the UI thread a call acts at once; from any other thread it is posted and
// answers success. Queries from another thread wait (bounded) for the UI thread, so
// they see the requests that thread posted before.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> request(WindowRequest r) const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<WindowState, std::string> state() const;

 private:
  App* app_;
  std::string label_;
};

class App {
 public:
  using SetupHook = std::function<void(App&)>;
  using WindowEventHandler = std::function<void(App&, const WindowEvent&)>;
  // Returns true when it took the call (and answers it); false leaves it to the App,
  // which answers "Command {} not found".
  using InvokeHandler = std::function<bool(App&, Invoke&)>;

  App(Context context, Host& host, UiLoop& loop, runtime::Runtime& runtime);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  void on_setup(SetupHook hook) { setup_ = std::move(hook); }
  void on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); }
  void on_invoke(InvokeHandler handler) { invoke_ = std::move(handler); }
  // Runs on the UI thread once the loop has stopped, before the last answers go out: work
  // that must end before the program does (clip writes) ends here, so the calls that
  // started it are answered.
  void on_loop_end(std::function<void()> hook) { loop_end_ = std::move(hook); }
  // The host lost what shows the windows (the display went away) and cannot go back to the
  // loop: host_lost logs why, runs the loop-end hook and then this hook, which ends the
  // process in order and does not return (without one, or if it returns, the process ends
  // with code 1). Called by the host, on the UI thread.
  void on_host_lost(std::function<void()> hook) { host_lost_ = std::move(hook); }
  [[noreturn]] void host_lost(std::string_view why);
  // Opens an address outside the application (a web page a user's link led to) in the
  // user's browser; the application provides the opener. It may wait seconds for the
  // desktop, so open_external runs it on a thread of its own and returns at once; a refusal
  // or failure is logged. Set before start(); open_external may then be called from any thread.
  // The App waits for those threads when it goes, so none runs on after what it uses.
  using ExternalOpener = std::function<std::expected<void, std::string>(const std::string& address)>;
  void on_open_external(ExternalOpener opener) { open_external_ = std::move(opener); }
  void open_external(std::string address) const;

  // UI thread: attaches the host, creates the configured windows and runs the set-up
  // hook. start() then loop().run() is what run() does.
  std::expected<void, std::string> start();
  // Runs the application until exit; returns the exit code. After the loop stops and the
  // loop-end hook has run, calls still unanswered and answers already given get up to
  // kFinishLimit to reach their pages.
  static constexpr std::chrono::milliseconds kFinishLimit{500};
  std::expected<int, std::string> run();
  // Any thread: ends the application with this code (the loop stops in a later turn).
  void exit(int code);

  const Context& context() const { return context_; }
  const AppConfig& config() const { return context_.config; }
  UiLoop& loop() { return loop_; }
  runtime::Runtime& runtime() { return runtime_; }
  Host& host() { return host_; }

  // Windows. build_window from another thread waits (bounded) for the UI thread; a
  // window it reported as failed is never built later.
  std::expected<Window, std::string> build_window(const WindowConfig& config);
  std::optional<Window> get_window(const std::string& label);
  std::vector<std::string> window_labels() const;  // any thread
  // Any thread: the window's state, or none when it does not exist.
  std::optional<WindowState> window_state(const std::string& label) const;
  // A user closed the window (title bar, test endpoint): close requested, then destroyed.
  void user_close(const std::string& label);
  // UI thread, from the host: the user or the window manager changed the window
  // (maximised, minimised, focus, size); `change` writes that into its state.
  void host_window_state(const std::string& label, const std::function<void(WindowState&)>& change);

  // Managed state: one object per type, shared.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Events to pages: every window, or one. Any thread.
  void emit(std::string event, const nlohmann::json& payload);
  void emit_to(std::string label, std::string event, const nlohmann::json& payload);
  // A payload already written (a record with its keys in declaration order).
  void emit_text(std::string event, JsonText payload);
  void emit_text_to(std::string label, std::string event, JsonText payload);
  // Every event emitted so far, in order (kept for tools and tests; the oldest go
  // first once kMaxEventLog is passed).
  std::vector<EmittedEvent> emitted_events() const;
  static constexpr std::size_t kMaxEventLog = 4096;

  // From the host, on the UI thread: a page called a command.
  void invoke(Invoke call);

  // Internal, UI thread: used by Window.
  std::expected<void, std::string> apply_request(const std::string& label, const WindowRequest& request);
  std::expected<WindowState, std::string> query_window(const std::string& label) const;

 private:
  std::expected<void, std::string> create_window_now(const WindowConfig& config);
  void record_request(WindowState& state, const WindowRequest& request);
  void window_destroyed(const std::string& label);
  void deliver_event(EmittedEvent event);
  bool handle_framework_command(Invoke& call);
  void join_openers(bool finished_only) const;

  Context context_;
  Host& host_;
  UiLoop& loop_;
  runtime::Runtime& runtime_;
  SetupHook setup_;
  std::function<void()> loop_end_;
  std::function<void()> host_lost_;
  ExternalOpener open_external_;
  WindowEventHandler window_event_;
  InvokeHandler invoke_;

  // The opener threads not joined yet, each with the flag it sets when it is done.
  struct Opening {
    runtime::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex openers_mutex_;
  mutable std::vector<Opening> openers_;

  mutable std::mutex windows_mutex_;  // written on the UI thread, read from any
  std::map<std::string, WindowState> windows_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  mutable std::mutex events_mutex_;
  std::deque<EmittedEvent> events_;
};

}  // namespace orvex::framework
