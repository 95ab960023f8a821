#pragma once
// The set-up hook and the window-event handler.
#include "app/launch_mode.hpp"
#include "framework/app.hpp"

namespace orvex::app {

// Runs once on the UI thread after "main" exists (hidden). Opens the first window the
// launch mode asks for; a window that fails to build is dropped, set-up still succeeds.
void setup_app(framework::App& app, LaunchMode mode);

// Decides when the destruction of a window ends the application.
void handle_window_event(framework::App& app, const framework::WindowEvent& event);

}  // namespace orvex::app
