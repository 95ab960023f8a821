#pragma once
// The updater's progress record and the event that carries it to the pages. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace orvex::updater {

inline constexpr std::string_view kProgressEvent = "updater://progress";

struct UpdateProgress {
  std::string stage;  // checking, downloading, verifying, installing, restarting, uptodate, ready
  std::string title;
  std::string detail;
  std::optional<std::uint8_t> percent;  // none only while checking
};

// {"stage","title","detail","percent"} in this order.
std::string write_update_progress(const UpdateProgress& progress);

// Emits "updater://progress" to every window and listener; a failed emit is ignored.
void emit_update_progress(framework::App& app, std::string_view stage, std::string_view title,
                          std::string_view detail, std::optional<std::uint8_t> percent);

}  // namespace orvex::updater
