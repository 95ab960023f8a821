// A process that serves an http host for the tests that must watch it from outside:
// its descriptor limit, its memory.
// Usage: http_host_child [soft limit] [hard limit]
// Sets the descriptor limits (the hard one defaults to the soft one), serves one window
// "main" with the commands "echo", "size" (the length of the byte argument "bytes") and
// "count" (the number of values in the list argument "a", answered as a project's save is: a
// small answer to a large argument) on
// an ephemeral port, writes "ready <port> <token>" to standard output and ends when its
// standard input closes. The main thread runs the UI loop; one thread waits on stdin.
#include <sys/resource.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/app.hpp"
#include "framework/http/http_host.hpp"
#include "runtime/runtime.hpp"

using namespace orvex;

int main(int argc, char** argv) {
  if (argc > 1) {
    rlim_t soft = std::strtoul(argv[1], nullptr, 10);
    rlimit limits{soft, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : soft};
    if (setrlimit(RLIMIT_NOFILE, &limits) != 0) return 3;
  }
  // A failed case shows what the host did with each connection: every line is written out as
  // it is logged, since the test reads the log while the host still runs.
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::debug);
  framework::UiLoop loop;
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  framework::http::HttpHost host(framework::http::Options{.port = 0, .run_file = {}, .control_socket = std::nullopt});
  framework::Context context;
  framework::WindowConfig main_window;
  main_window.label = "main";
  context.config.windows = {main_window};
  framework::App app(std::move(context), host, loop, rt);
  app.on_invoke([](framework::App&, framework::Invoke& call) {
    if (call.command == "echo") {
      call.reply.ok(call.args);
    } else if (call.command == "count") {
      auto list = call.args.find("a");
      call.reply.ok(list != call.args.end() && list->is_array() ? list->size() : 0);
    } else if (call.command == "size") {  // the length of the byte argument "bytes"
      auto bytes = call.args.find("bytes");
      call.reply.ok(bytes != call.args.end() && bytes->is_binary() ? bytes->get_binary().size() : 0);
    } else {
      return false;
    }
    return true;
  });
  if (auto started = app.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 2;
  }
  std::printf("ready %u %s\n", static_cast<unsigned>(host.port()), host.token().c_str());
  std::fflush(stdout);
  std::thread stdin_watch([&app] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    app.exit(0);
  });
  int code = loop.run();
  host.finish(std::chrono::seconds(1));
  stdin_watch.join();
  return code;
}
