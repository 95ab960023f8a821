#pragma once
// The application's identity, its window table and its embedded pages.
#include <expected>
#include <string>

#include "framework/app.hpp"

namespace orvex::app {

inline constexpr std::string_view kProductName = "Orvex";
inline constexpr std::string_view kIdentifier = "com.orvex.studio";

// The configuration the framework starts with: identity and the window "main".
std::expected<framework::Context, std::string> build_app_context();

// The windows the back end builds at run time.
framework::WindowConfig main_window_config();
framework::WindowConfig updater_window_config();
framework::WindowConfig installer_window_config();

// "1.2.3" with optional "-pre" and "+build" parts.
bool is_semantic_version(std::string_view text);

}  // namespace orvex::app
