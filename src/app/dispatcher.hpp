#pragma once
// The product's command table and the framework's invoke handler over it. Callers that look
// into the table itself include app/command_table.hpp.
#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace orvex::app {

class CommandTable;

// The product's commands. A name that is not here is answered by the framework with
// "Command {} not found".
const CommandTable& command_table();

// The invoke handler the framework calls for every command on the UI thread.
bool dispatch_command(framework::App& app, framework::Invoke& call);

}  // namespace orvex::app
