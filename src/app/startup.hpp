#pragma once
// Process entry: logging, launch mode, the uninstall branch, leftover clean-up, the
// application context on its own thread, the host and the framework's run.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/host.hpp"

namespace orvex::app {

using ContextBuilder = std::function<std::expected<framework::Context, std::string>()>;
using HostFactory = std::function<std::expected<std::unique_ptr<framework::Host>, std::string>()>;

struct Startup {
  ContextBuilder build_context;
  HostFactory make_host;
};

// The real builder and the host chosen by ORVEX_HOST.
Startup default_startup();

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kContextFailedExitCode = 101;

// Builds the context on a thread with an 8 MiB stack and joins it. A failure writes
// one fatal line to standard error and yields the exit code 101.
std::expected<framework::Context, int> build_context_on_thread(const ContextBuilder& builder);

// SIGTERM and SIGINT, received on the app's UI loop (never handled inside the signal
// handler), end the application as closing "main" does: exit code 0, then the same
// path out (the host's exit, exit_process). The app must outlive its loop's context.
void end_on_signals(framework::App& app);

// The whole start-up; returns the process's exit code.
int run(const Startup& startup);

// How long exit waits for clip writes in flight that make no progress, and in all (a
// recording of hours on a slow disk takes minutes; its writes show progress every few
// megabytes).
inline constexpr auto kExitDrainLimit = std::chrono::seconds(5);
inline constexpr auto kExitDrainOverallLimit = std::chrono::minutes(10);

// Ends the helper programs and waits for the clip writes in flight while they progress
// (bounded); new writes are refused from then on. Runs when the UI loop has stopped (the
// answers of the calls whose writes it waited for still go out) and again at exit.
void end_work_in_flight();

// Ends the process: ends the helper programs, stops accepting clip writes, waits for those
// in flight while they progress (bounded), flushes the log and leaves with _exit (threads still run; statics must not
// be destroyed under them).
[[noreturn]] void exit_process(int code);

// main(): runs and exits.
[[noreturn]] void start_program(int argc, char** argv);

}  // namespace orvex::app
