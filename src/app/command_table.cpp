/*
 * Finds a command by name and hands it the call, which its run function then answers; the text
 * helpers word the failures of arguments and tasks.
 */
#include "app/command_table.hpp"

namespace orvex::app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

namespace detail {

std::string failed_task_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace detail

const Command* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

bool CommandTable::dispatch(App& app, Invoke& call) const {
  const Command* command = find(call.command);
  if (command == nullptr) return false;
  // An async command moves the call into its task, so the caller must not use it after a true
  // return.
  command->run(app, call);
  return true;
}

}  // namespace orvex::app
