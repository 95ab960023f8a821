/*
 * Carries the process from main to _exit. start_program passes the result of run to exit_process,
 * so a failed start, an uninstall and a normal close leave by the same path. Inside run, logging
 * comes first, then the launch mode, the context, the host and the App, whose callbacks are hooked
 * in before its loop runs. end_work_in_flight is called at the loop's end and again by
 * exit_process; the closed state of the shared clip-write group keeps the second call from waiting
 * again.
 */
#include "app/startup.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "app/hosts.hpp"
#include "app/launch_mode.hpp"
#include "app/lifecycle.hpp"
#include "app/logging.hpp"
#include "app/open_url.hpp"
#include "installer/leftovers.hpp"
#include "installer/uninstall.hpp"
#include "platform/process.hpp"
#include "platform/services.hpp"
#include "runtime/drain_group.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/process_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "signin/browser_page.hpp"

namespace orvex::app {

Startup default_startup() { return Startup{build_app_context, make_host_from_env}; }

std::expected<framework::Context, int> build_context_on_thread(const ContextBuilder& builder) {
  // Two layers: the outer optional stays empty until the thread stores a result, the inner
  // expected carries the context or its error text. The thread writes it by reference, so it must
  // be joined before this returns.
  std::optional<std::expected<framework::Context, std::string>> built;
  auto thread = runtime::Thread::start({"orvex-app-context", kContextStackSize}, [&] {
    try {
      built = builder();
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    } catch (...) {
      built = std::unexpected(std::string("unknown failure"));
    }
  });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return std::unexpected(kContextFailedExitCode);
  }
  thread->join();
  if (!built || !*built) {
    std::fprintf(stderr, "fatal: creating the application context panicked: %s\n",
                 built ? built->error().c_str() : "no context");
    return std::unexpected(kContextFailedExitCode);
  }
  return std::move(**built);
}

namespace {

struct SignalWatch {
  framework::App* app;
  const char* name;
};

gboolean end_on_signal(gpointer data) {
  const auto* watch = static_cast<const SignalWatch*>(data);
  // GLib called us: nothing may unwind into it.
  try {
    log::info(log::target::startup, "{} received: ending as when the main window closes", watch->name);
    watch->app->exit(0);
  } catch (...) {
    // Logging or the exit itself threw, so the loop is told to stop directly, with the same code
    // 0.
    watch->app->loop().quit(0);
  }
  // Keeps the source attached for a repeated signal; removing it would also delete the watch.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void end_on_signals(framework::App& app) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    g_autoptr(GSource) source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, &end_on_signal, new SignalWatch{&app, name},
                          [](gpointer data) { delete static_cast<SignalWatch*>(data); });
    // The context takes its own reference here, so the source outlives the local one dropped at
    // the end of each pass.
    g_source_attach(source, app.loop().context());
  }
}

int run(const Startup& startup) {
  install_logging();
  const LaunchMode mode = parse_launch_mode();
  // Returns before a context, host or App exists, which is why setup_app has nothing to do for
  // this mode.
  if (mode == LaunchMode::Uninstall) {
    installer::run_uninstall();
    return 0;
  }
  installer::remove_update_leftovers();
  signin::remove_pages_of_ended_runs(signin::runtime_folder_from_env());

  auto context = build_context_on_thread(startup.build_context);
  if (!context) return context.error();
  auto host = startup.make_host();
  if (!host) {
    log::error(log::target::startup, "error while running Orvex application: {}", host.error());
    return kContextFailedExitCode;
  }
  // The loop, the host and the App live until _exit: tasks on the runtime may still
  // hold the App while exit drains the clip writes, so they are never destroyed.
  auto* loop = new framework::UiLoop((*host)->name() == "gtk");
  // Taken out of the unique_ptr, which would destroy the host as run returns; from here on *host
  // is null, so shown_by is used.
  auto* shown_by = host->release();
  auto* app = new framework::App(std::move(*context), *shown_by, *loop, runtime::Runtime::global());
  app->on_setup([mode](framework::App& a) { setup_app(a, mode); });
  app->on_window_event(handle_window_event);
  app->on_invoke(dispatch_command);
  app->on_loop_end(end_work_in_flight);
  app->on_host_lost([] { exit_process(1); });
  app->on_open_external(open_url_in_browser);
  end_on_signals(*app);
  log::info(log::target::startup, "Orvex {} starting ({} mode, {} host)", kVersion, to_string(mode), shown_by->name());
  auto code = app->run();
  if (!code) {
    log::error(log::target::startup, "error while running Orvex application: {}", code.error());
    return kContextFailedExitCode;
  }
  return *code;
}

void end_work_in_flight() {
  // Helper programs (a share upload, a sign-in call) work for a user who has gone.
  runtime::end_helper_programs();
  auto& writes = runtime::clip_writes();
  if (writes.closed()) return;  // waited once already
  if (writes.in_flight() > 0)
    log::info(log::target::startup, "Waiting for {} clip write(s) to finish before exit", writes.in_flight());
  // A write that stalls is given up after 5 seconds, one that keeps moving after 10 minutes.
  if (!writes.close_and_wait(kExitDrainLimit, kExitDrainOverallLimit))
    log::warn(log::target::startup, "Exiting with {} clip write(s) unfinished", writes.in_flight());
}

void exit_process(int code) {
  end_work_in_flight();
  signin::remove_open_pages();  // the sign-ins waiting for a browser end with the process
  platform::stop_platform_services();
  // Flushed after the drain so that its warnings get out; _exit itself flushes no stdio buffers.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void start_program(int argc, char** argv) {
  platform::init_process(argc, argv);
  // Named before run installs logging, whose lines show the thread's name.
  runtime::set_current_thread_name("main");
  exit_process(run(default_startup()));
}

}  // namespace orvex::app
