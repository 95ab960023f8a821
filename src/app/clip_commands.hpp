#pragma once
// The clip commands the pages call: the lossless trim export of the editor.
// Threads: async tasks on the runtime; the export itself runs on the blocking pool.
#include <expected>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

// Cuts `sourcePath` between the two times into an "Edited_..." file and answers its path.
runtime::Task<std::expected<std::string, std::string>> export_trimmed_clip(
    framework::App* app, std::string source_path, double start_sec, double end_sec,
    std::optional<std::string> output_directory, std::optional<std::string> project_name);

}  // namespace orvex::app
