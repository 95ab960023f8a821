// The updater commands; see commands.hpp. updater_check_and_run's task runs on the
// runtime, its update on one blocking-pool thread; the exit thread shares only the App.
#include "updater/commands.hpp"

#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"

namespace orvex::updater {

runtime::Task<nlohmann::ordered_json> updater_check_and_run(framework::App* app, UpdateEnvironment env) {
  // The job is a named local: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto job = [app, env = std::move(env)] { return check_and_apply_update(*app, env); };
  UpdateCheckResult result = co_await app->runtime().blocking(std::move(job));
  if (result.updated) {
    auto exit_thread = runtime::Thread::start({"orvex-update-exit"}, [app] { exit_after_self_update(app); });
    // Without its thread the process still has to go: the new version is already running.
    if (exit_thread) {
      exit_thread->detach();
    } else {
      app->exit(0);
    }
  }
  co_return update_check_result_json(result);
}

void updater_finish_and_show_main(framework::App* app) {
  if (auto main = app->get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  if (auto updater = app->get_window("updater")) (void)updater->destroy();
}

void exit_after_self_update(framework::App* app) {
  std::this_thread::sleep_for(kExitAfterUpdate);
  app->exit(0);
}

}  // namespace orvex::updater
