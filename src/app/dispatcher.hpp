#pragma once
#include "app/command_table.hpp"

namespace orvex::app {

// The product's commands. A name that is not here is answered by the framework with
// "Command {} not found".
const CommandTable& command_table();

// The invoke handler the framework calls for every command on the UI thread.
bool dispatch_command(App& app, Invoke& call);

}  // namespace orvex::app
