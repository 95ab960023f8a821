#pragma once
// The updater window's two commands and the old process's delayed exit after an update.
// updater_check_and_run runs as a task (its work on the blocking pool);
// updater_finish_and_show_main on the UI thread.
#include <chrono>
#include <expected>
#include <string>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "runtime/task.hpp"
#include "updater/flow.hpp"

namespace orvex::updater {

// How long the old process lives on after answering an applied update, so that the answer
// reaches the page.
inline constexpr std::chrono::milliseconds kExitAfterUpdate{550};

// check_and_apply_update on the blocking pool; after "updated" the process ends
// kExitAfterUpdate later, from a thread of its own. Answers the UpdateCheckResult.
runtime::Task<nlohmann::ordered_json> updater_check_and_run(framework::App* app, UpdateEnvironment env);

// Shows, restores and focuses "main" (each failure ignored), then destroys "updater".
void updater_finish_and_show_main(framework::App* app);

// The exit thread's body: sleeps kExitAfterUpdate, then ends the application with code 0.
void exit_after_self_update(framework::App* app);

}  // namespace orvex::updater
